// The PKCS#11 provider over SoftHSM2 behind the test module: identity and
// algorithm lists against pkcs11-tool, the card identifiers the provider
// lists (card names, numbers and types as the token reports them), binding
// a card, a token pulled and put back, the PIN handlers in a real login,
// and printing identifiers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Caught.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/ProviderPkcs11.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

using provider_tests::ScopedDialogHooks;
using provider_tests::ToolMechanism;
using provider_tests::Wide;
using tolvane_tests::Caught;
using TolvaneLib::AlgInfo;
using TolvaneLib::CardIdentifier;
using TolvaneLib::CardList;
using TolvaneLib::Pkcs11CardIdentifier;
using TolvaneLib::ProviderPkcs11;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests(tolvane_testing::SoftHsmNeeds());

// pkcs11-tool's mechanism names and the OIDs that stand for them in the
// provider's lists (RFC 8017, RFC 5758, FIPS 180-4 registrations).
const std::map<std::string, std::string> kKeyOids = {
    {"RSA-PKCS-KEY-PAIR-GEN", "1.2.840.113549.1.1.1"},
    {"DSA-KEY-PAIR-GEN", "1.3.14.3.2.12"},
    {"ECDSA-KEY-PAIR-GEN", "1.2.840.10045.2.1"},
};
// The table keys are spelled as pkcs11-tool prints them. Expected skips a mechanism that has no
// row, so adding an algorithm to the provider's list calls for a row here as well.
const std::map<std::string, std::string> kHashOids = {
    {"SHA-1", "1.3.14.3.2.26"},           {"SHA256", "2.16.840.1.101.3.4.2.1"}, {"SHA384", "2.16.840.1.101.3.4.2.2"},
    {"SHA512", "2.16.840.1.101.3.4.2.3"}, {"SHA224", "2.16.840.1.101.3.4.2.4"},
};
// RSA-PKCS has the same OID here as the RSA key-pair generation has in kKeyOids. The entries are
// told apart by the kind that Expected puts into them.
const std::map<std::string, std::string> kSignOids = {
    {"DSA-SHA224", "2.16.840.1.101.3.4.3.1"},     {"RSA-PKCS", "1.2.840.113549.1.1.1"},
    {"SHA1-RSA-PKCS", "1.2.840.113549.1.1.5"},    {"SHA256-RSA-PKCS", "1.2.840.113549.1.1.11"},
    {"SHA384-RSA-PKCS", "1.2.840.113549.1.1.12"}, {"SHA512-RSA-PKCS", "1.2.840.113549.1.1.13"},
    {"ECDSA-SHA1", "1.2.840.10045.4.1"},
};

// What the lists must hold: every slot with a token, in slot-list order,
// each mechanism of the table in the token's order.
std::vector<AlgInfo> Expected(const std::string& module, const std::map<std::string, std::string>& table,
                              TolvaneLib::AlgTypes kind) {
    // Nothing is merged or sorted. A mechanism offered by two tokens gives two entries, and the
    // order follows the slots and the token's mechanism list rather than the order of the map.
    std::vector<AlgInfo> expected;
    for (const std::string& slot : provider_tests::ToolSlotsWithToken(module))
        for (const ToolMechanism& mechanism : provider_tests::ToolMechanisms(module, slot)) {
            // Looked up with find, since the table is const and a mechanism without a row is a
            // normal case to be skipped. The name of the new entry stays empty, as in the
            // provider's own lists.
            auto row = table.find(mechanism.name);
            if (row != table.end())
                expected.emplace_back("", row->second.c_str(), static_cast<uint32_t>(mechanism.minKeySize),
                                      static_cast<uint32_t>(mechanism.maxKeySize), kind);
        }
    return expected;
}

// Lists are compared as text so that a failure prints readable rows. The name of an entry is not
// part of the text, so it has to be checked separately, as the main road test does for keys.
std::string Describe(const std::vector<AlgInfo>& list) {
    std::ostringstream out;
    for (const AlgInfo& info : list)
        out << info.m_oid << " " << info.m_minKeySize << "-" << info.m_maxKeySize << " " << info.m_kind << "\n";
    return out.str();
}

// Token settings are passed in hexadecimal, so that blanks and zero bytes in a model or serial
// number survive the line-based configuration text.
std::string Hex(const std::string& text) {
    return tolvane_testing::HexUpper(text);
}

// The control object, the provider and the helpers Load and OurCard come from TokenProvider. Start
// and Stop tie them to a single test, so settings made by one test do not depend on another.
class ProviderPkcs11Test : public ::testing::Test, protected provider_tests::TokenProvider {
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }
};

}  // namespace

// The main road: the module named by the system ini file becomes the one
// provider, whose identity and lists are what pkcs11-tool reports.
TEST_F(ProviderPkcs11Test, MainRoadThroughTheProviderManager) {
    // A local object, so it goes at the end of the test body, before TearDown calls Stop.
    provider_tests::DiscoveryFolders folders;
    const std::string module = control->GetPath();
    folders.WriteModulesIni("[PKCS11]\npath = " + module + "\n");
    TolvaneLib::ProviderManager* manager = TolvaneLib::ProviderManager::GetInstance();
    const std::vector<TolvaneLib::IProvider*> providers = manager->EnumerateProviders();
    ASSERT_EQ(1u, providers.size());
    TolvaneLib::IProvider& found = *providers[0];

    const std::string info = provider_tests::Pkcs11Tool(module, {"-I"});
    std::smatch match;
    // The three groups are the description and the two parts of the version: "Library  Some name
    // (ver 2.6)" gives "Some name", "2" and "6". The first group is greedy and runs up to the last
    // version bracket, so a bracket inside the description does no harm. The match refers into
    // info, which therefore has to be a named string that outlives it.
    ASSERT_TRUE(std::regex_search(info, match, std::regex(R"(Library\s+(.*) \(ver (\d+)\.(\d+)\))"))) << info;
    EXPECT_EQ(Wide(match[1]), found.m_name);
    EXPECT_EQ(Wide(match[2].str() + "." + match[3].str()), found.GetVersion());
    EXPECT_EQ(TolvaneLib::IProvider::Pkcs11, found.m_providerType);
    EXPECT_EQ(&found, manager->GetProvider(found.m_name));

    const std::vector<AlgInfo> keys = found.GetSupportedKeys();
    const std::vector<AlgInfo> hashes = found.GetSupportedHashAlgorithms();
    std::vector<AlgInfo> signatures = found.GetSupportedSignAlgorithms();
    EXPECT_EQ(Describe(Expected(module, kKeyOids, TolvaneLib::AlgTypeKey)), Describe(keys));
    EXPECT_EQ(Describe(Expected(module, kHashOids, TolvaneLib::AlgTypeHash)), Describe(hashes));
    // The expected signature list has three parts in a fixed order: the token's own mechanisms,
    // then the known curves, then RSA-PSS. The last two are added by the provider whatever the
    // token reports, so their place at the end matters for the comparison.
    std::vector<AlgInfo> expectedSignatures = Expected(module, kSignOids, TolvaneLib::AlgTypeSign);
    expectedSignatures.insert(expectedSignatures.end(), ProviderPkcs11::knownEccCurveOids.begin(),
                              ProviderPkcs11::knownEccCurveOids.end());
    expectedSignatures.push_back(ProviderPkcs11::RSA_PSS_AlgInfo);
    EXPECT_EQ(Describe(expectedSignatures), Describe(signatures));
    // Two empty lists would compare equal above, so these checks make sure that something was
    // really compared.
    EXPECT_FALSE(keys.empty());
    EXPECT_FALSE(hashes.empty());
    for (const AlgInfo& info : keys)
        EXPECT_TRUE(info.m_name.empty());
    EXPECT_TRUE(found.IsAlgorithmSupported("2.16.840.1.101.3.4.2.1"));
    manager->Uninitialize();
}

// With no token present, the key and hash lists are empty while the signature list keeps its fixed
// entries: three curves and RSA-PSS, which makes four.
TEST_F(ProviderPkcs11Test, ListsWithoutTokenAndMechanismOrder) {
    control->Configure("token-removed on");
    ProviderPkcs11& p = Load();
    EXPECT_TRUE(p.GetSupportedKeys().empty());
    EXPECT_TRUE(p.GetSupportedHashAlgorithms().empty());
    const std::vector<AlgInfo> signatures = p.GetSupportedSignAlgorithms();
    // Stops the test on a wrong size, because the lines below index the entries 0 to 3 directly.
    ASSERT_EQ(4u, signatures.size());
    EXPECT_EQ(
        (std::vector<uint32_t>{256, 384, 521}),
        (std::vector<uint32_t>{signatures[0].m_maxKeySize, signatures[1].m_maxKeySize, signatures[2].m_maxKeySize}));
    EXPECT_EQ(TolvaneLib::AlgTypeCurve, signatures[0].m_kind);
    EXPECT_EQ("rsassaPss", signatures[3].m_name);
    // This is the OID of RSASSA-PSS. It counts as supported even with the token removed, because
    // IsAlgorithmSupported also sees the fixed entries.
    EXPECT_TRUE(p.IsAlgorithmSupported("1.2.840.113549.1.1.10"));

    // A token whose mechanism information fails adds nothing more, and the
    // provider goes on.
    control->Configure("token-removed off\ninject C_GetMechanismInfo 0x5");
    EXPECT_TRUE(p.GetSupportedHashAlgorithms().empty());
}

TEST_F(ProviderPkcs11Test, IdentityByModuleDescription) {
    const struct {
        // The settings decide what the module reports about itself, and the flags beside them are
        // what the provider must conclude from it. The second case has the Cardloft description in
        // lower case and expects no flag set, so that comparison respects case.
        const char* settings;
        const wchar_t* name;
        bool cardloft, gemalto, eop;
    } cases[] = {
        {"identity cardloft", L"QEL Cardloft PKCS#11 Library", true, false, false},
        {"description qel cardloft pkcs#11 library", L"qel cardloft pkcs#11 library", false, false, false},
        {"description Gemalto PKCS11", L"Gemalto PKCS11", false, true, false},
        {"description Czech eID v2.1 PKCS#11 library", L"Czech eID v2.1 PKCS#11 library", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // The leading reset clears the settings of the case before, which would otherwise still be
        // in force.
        control->Configure(std::string("reset\n") + c.settings);
        ProviderPkcs11& p = Load();
        EXPECT_EQ(c.name, p.m_name);
        EXPECT_EQ(c.cardloft, p.IsCardloft());
        EXPECT_EQ(c.gemalto, p.IsGemalto());
        EXPECT_EQ(c.eop, p.IsEOP_Provider());
        EXPECT_FALSE(p.IsMinidriver());
        EXPECT_EQ(Wide(control->GetPath()), p.GetModulePath());
        // Dropped before the next round, so that Load builds a fresh provider from the new
        // description.
        provider.reset();
    }
    // The card-management product's module gets the PIN-pad handler, and
    // takes it back before the handler goes.
    control->Configure("reset\nidentity cardloft");
    Load();
    provider.reset();
    // The whole list is compared, so a second registration, a missing withdrawal or the wrong
    // order would fail. Without the withdrawal the module would keep a handler that no longer
    // exists.
    EXPECT_EQ((std::vector<std::string>{"C_SetCorePINPadDialog set", "C_SetCorePINPadDialog null"}),
              control->Calls("C_SetCorePINPadDialog"));
}

// The card table: names, numbers and types from the token information.
TEST_F(ProviderPkcs11Test, CardIdentifiersFromTokenInformation) {
    // The serial column shows the rule for numbers: " 1234 " comes out as "1234", sixteen blanks
    // stay blanks, and sixteen zero bytes give an empty text. A capacity of -1 stands for none
    // given, as for a plain token or for ECC on the CARD ES model.
    const struct {
        std::string model, serial;
        const wchar_t* name;
        const wchar_t* number;
        bool esign, starcos37;
        int rsa2048, rsa4096, ecc;
    } cases[] = {
        {"CARD ES", "12345X71", L"CARD ES", L"12345X71", true, false, 2, 2, -1},
        {"QEL Starcos 3.7", " 1234 ", L"QEL Starcos 3.7", L"1234", true, true, 4, 2, 4},
        {"Plain token", "1234567", L"Plain token", L"1234567", false, false, -1, -1, -1},
        {"Plain token", std::string(16, ' '), L"Plain token", L"                ", false, false, -1, -1, -1},
        {"Plain token", std::string(16, '\0'), L"Plain token", L"", false, false, -1, -1, -1},
    };
    // Set before Load, as the provider takes its identity from the module when it is loaded.
    control->Configure("identity cardloft");
    ProviderPkcs11& p = Load();
    for (const auto& c : cases) {
        SCOPED_TRACE(provider_tests::Utf8(c.name) + " / " + Hex(c.serial));
        // Changed while the provider stays loaded, so the OurCard call that follows has to read
        // the token information afresh for every row.
        control->Configure("token-info model " + Hex(c.model) + "\ntoken-info serial " + Hex(c.serial));
        std::unique_ptr<CardIdentifier> card = OurCard();
        ASSERT_TRUE(card);
        // The downcast is valid because the identifier was made by a PKCS#11 provider. A
        // CardIdentifier built by hand, as in the binding test, must not be cast like this.
        auto& pkcs11 = static_cast<Pkcs11CardIdentifier&>(*card);
        EXPECT_EQ(c.name, card->GetCardName());
        EXPECT_EQ(c.number, card->GetCardNumber());
        EXPECT_EQ(L"QEL Cardloft PKCS#11 Library", card->GetProviderName());
        EXPECT_EQ(Wide(control->GetPath()), pkcs11.GetModulePath());
        EXPECT_EQ(c.esign, card->IsESign());
        EXPECT_EQ(c.starcos37, card->IsStarcos37());
        EXPECT_EQ(c.rsa2048, card->GetRSA_ESignCapacity(2048));
        EXPECT_EQ(c.rsa4096, card->GetRSA_ESignCapacity(4096));
        EXPECT_EQ(c.ecc, card->GetECC_ESignCapacity());
        EXPECT_FALSE(card->IsEOP());
        EXPECT_TRUE(p.OwnsCardIdentifier(card.get()));
    }
}

TEST_F(ProviderPkcs11Test, EopCardsCarryTheirLabel) {
    // Two things are set apart here: the description makes the provider an EOP provider, and the
    // model gives a name that must not show up as the card name, since for these cards the label
    // is used.
    control->Configure("description Czech eID v2.1 PKCS#11 library\ntoken-info model " + Hex("eID model"));
    ProviderPkcs11& p = Load();
    control->Configure("token-info label " + Hex("eOP2v1 CZE card"));
    CardList cards = p.GetCards(L"");
    std::unique_ptr<CardIdentifier> eop;
    // The match is moved out of the list, which leaves an empty pointer behind in cards. The list
    // is not read again after the loop.
    for (auto& card : cards)
        if (card->GetCardName() == L"eOP2v1 CZE card")
            eop = std::move(card);
    ASSERT_TRUE(eop);
    EXPECT_TRUE(eop->IsEOP());
    // False although both the provider and the card are EOP, because no card is bound yet. The
    // same call gives true after UseCard.
    EXPECT_FALSE(p.IsEOPCardAndProvider());
    p.UseCard(eop.get());
    EXPECT_TRUE(p.IsEOPCardAndProvider());
    // The provider refers to the identifier owned by this test, so it is released before eop is
    // destroyed at the end of the body.
    p.RemoveCard();
}

TEST_F(ProviderPkcs11Test, BindingCards) {
    ProviderPkcs11& p = Load();
    std::unique_ptr<CardIdentifier> card = OurCard();
    ASSERT_TRUE(card);

    EXPECT_EQ(L"Card is not set!", Caught([&] { p.UseCard(nullptr); }).GetErrorMessage());
    p.UseCard(card.get());
    // The handle is remembered as a witness: the same value later on shows that the session was
    // kept and not closed and opened again. Zero is the invalid handle in PKCS#11.
    const CK_SESSION_HANDLE session = p.GetCurrentCard().m_session.GetHandle();
    ASSERT_NE(0u, session);
    EXPECT_EQ(card.get(), p.GetUsedCard());
    EXPECT_EQ(card->GetReaderName(), p.GetReaderName());

    // The card already bound keeps its session and its tracked objects.
    TolvaneLib::Pkcs11Object tracked(p.GetObjectTracker(), std::make_unique<QELCertMgrc::DataObject>());
    p.UseCard(card.get());
    EXPECT_EQ(session, p.GetCurrentCard().m_session.GetHandle());
    EXPECT_TRUE(tracked.IsValid());

    // An identifier of another provider changes nothing.
    CardIdentifier foreign(p.m_name, card->GetCardName(), card->GetReaderName());
    for (CardIdentifier* other : {&foreign}) {
        const auto e = Caught([&] { p.UseCard(other); });
        EXPECT_EQ(102, e.GetErrorNumber());
        EXPECT_EQ(L"CardIdentifier for a different provider", e.GetErrorMessage());
    }
    // The refused call must not disturb the present binding: session, card and tracked object are
    // all as before, so the check has to come before any change.
    EXPECT_EQ(session, p.GetCurrentCard().m_session.GetHandle());
    EXPECT_EQ(card.get(), p.GetUsedCard());
    EXPECT_TRUE(tracked.IsValid());

    // GetCards by reader name: the reader of the token, a reader without one.
    EXPECT_EQ(1u, p.GetCards(card->GetReaderName()).size());
    control->Configure("slot 77 empty Empty reader");
    // The new slot was configured after the provider had read its slots, so the list is refreshed
    // before the reader is asked for. A known reader without a token gives an empty list and no
    // exception.
    p.ReloadData();
    EXPECT_TRUE(p.GetCards(L"Empty reader").empty());

    // The identifier's reader is gone from the refreshed list.
    control->Configure("hide-real-slots");
    // Drops both the bound card and its session. The test still owns the identifier, so the
    // UseCard call below fails at finding its reader, not because the identifier is refused as
    // foreign.
    p.InvalidateCardData();
    EXPECT_EQ(nullptr, p.GetUsedCard());
    EXPECT_FALSE(p.GetCurrentCard().m_session.IsOpen());
    EXPECT_EQ(L"Pkcs11::UseCard: Given card cannot be found", Caught([&] { p.UseCard(card.get()); }).GetErrorMessage());
}

// A token pulled and put back into the same reader is bound again by the
// next check; objects found in the old session are no longer used.
TEST_F(ProviderPkcs11Test, TokenPulledAndPutBack) {
    ProviderPkcs11& p = Load();
    std::unique_ptr<CardIdentifier> card = OurCard();
    ASSERT_TRUE(card);
    p.UseCard(card.get());
    TolvaneLib::Pkcs11Object tracked(p.GetObjectTracker(), std::make_unique<QELCertMgrc::DataObject>());
    // With the token in place the check leaves the session alone, and the tracked object remains
    // valid. This is the counterpart to the check after the token returns.
    p.CheckCardValid();
    EXPECT_TRUE(tracked.IsValid());

    control->Configure("token-removed on");
    // Pulling the token is noticed at the next call to it: GetInfo throws, and from then on the
    // session reports itself as closed.
    EXPECT_THROW(p.GetCurrentCard().m_session.GetInfo(), qelstd::QELException);
    EXPECT_FALSE(p.GetCurrentCard().m_session.IsOpen());
    // While the reader is empty there is nothing to bind.
    EXPECT_EQ(205, Caught([&] { p.CheckCardValid(); }).GetErrorNumber());

    control->Configure("token-removed off");
    // The same identifier is bound again, but through a new session. Handles found in the old one
    // mean nothing there, which is why the tracked object turns invalid although the card pointer
    // is unchanged.
    p.CheckCardValid();
    EXPECT_TRUE(p.GetCurrentCard().m_session.IsOpen());
    EXPECT_FALSE(tracked.IsValid());
    EXPECT_EQ(card.get(), p.GetUsedCard());
    EXPECT_NO_THROW(p.GetCurrentCard().m_session.GetInfo());

    // Without a current identifier there is no reader to look in.
    p.RemoveCard();
    // Number 205 is also what an empty reader gives, so the message is what tells the missing card
    // apart.
    const auto e = Caught([&] { p.CheckCardValid(); });
    EXPECT_EQ(205, e.GetErrorNumber());
    EXPECT_EQ(L"PKCS11 provider has no card set", e.GetErrorMessage());
}

// The provider's PIN handler answers the access layer's login with the PIN
// of the installed dialog; SoftHSM2 decides whether it is right.
TEST_F(ProviderPkcs11Test, LoginThroughTheDialogHooks) {
    ProviderPkcs11& p = Load();
    std::unique_ptr<CardIdentifier> card = OurCard();
    ASSERT_TRUE(card);
    p.UseCard(card.get());
    std::vector<std::pair<int, int>> asked;
    // Captured by reference in the hook below, so changing it between logins changes what the
    // dialog answers without installing new hooks.
    std::wstring answer = L"1234";
    ScopedDialogHooks hooks({{},
                             [&](int dialogKind, int pinKind) {
                                 asked.emplace_back(dialogKind, pinKind);
                                 return qelstd::QELBasicString<wchar_t>(answer);
                             },
                             {},
                             {}});
    p.GetCurrentCard().Login(QELCertMgrc::UserType::User);
    // Logged out so that the wrong PIN below is tried from a logged-out state. The first login
    // must have asked exactly once, with the login kind and the user PIN.
    p.GetCurrentCard().Logout();
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}}), asked);
    // A wrong PIN and an empty answer lead to different exceptions: 9999 is refused as
    // NotAuthorized, while an empty text counts as the user cancelling.
    answer = L"9999";
    EXPECT_THROW(p.GetCurrentCard().Login(QELCertMgrc::UserType::User), QELCertMgrc::Exceptions::NotAuthorized);
    answer = L"";
    EXPECT_THROW(p.GetCurrentCard().Login(QELCertMgrc::UserType::User), QELCertMgrc::Exceptions::UserCancelled);
}

TEST_F(ProviderPkcs11Test, PinPadArmGuardAndPrinting) {
    ProviderPkcs11& p = Load();
    TolvaneLib::Pkcs11PinPad* pinPad = p.GetPinPadDlg();
    ASSERT_TRUE(pinPad);
    {
        // The returned guard has to be kept in a variable. Disarming lasts as long as it lives,
        // and the end of the block arms the dialog again, as the check after it shows.
        auto guard = p.SetPinPadDlgArm(false);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(pinPad->IsArmed());
    }
    EXPECT_TRUE(pinPad->IsArmed());

    std::unique_ptr<CardIdentifier> card = OurCard();
    ASSERT_TRUE(card);
    std::ostringstream out;
    ProviderPkcs11::PrintCardIdentifier(card.get(), out);
    // The printed form is the provider name, the module path and the slot number, joined by colons
    // and ended by a line feed.
    EXPECT_EQ(provider_tests::Utf8(p.m_name) + ":" + control->GetPath() + ":" +
                  std::to_string(static_cast<Pkcs11CardIdentifier&>(*card).GetSlotId()) + "\n",
              out.str());
    // An identifier without a slot, being of the base type, is refused with the same number as a
    // null pointer.
    CardIdentifier plain;
    EXPECT_EQ(102, Caught([&] { ProviderPkcs11::PrintCardIdentifier(&plain, out); }).GetErrorNumber());
    EXPECT_EQ(102, Caught([&] { ProviderPkcs11::PrintCardIdentifier(nullptr, out); }).GetErrorNumber());
}

TEST(Pkcs11Handlers, DialogKindsAndArming) {
    // The hooks write down the numbers they receive, so one comparison at the end covers the order
    // of the calls, their arguments and the calls that must not happen.
    std::vector<std::string> calls;
    std::wstring answer = L"4321";
    ScopedDialogHooks hooks(
        {{},
         [&](int kind, int pin) {
             calls.push_back("pin " + std::to_string(kind) + " " + std::to_string(pin));
             return qelstd::QELBasicString<wchar_t>(answer);
         },
         [&](int kind, int pin) { calls.push_back("show " + std::to_string(kind) + " " + std::to_string(pin)); },
         [&](int kind, int pin) { calls.push_back("close " + std::to_string(kind) + " " + std::to_string(pin)); }});
    namespace DialogType = QELCertMgrc::DialogType;
    namespace PinType = QELCertMgrc::PinType;
    TolvaneLib::Pkcs11Pin pin;
    EXPECT_TRUE(pin.Show(DialogType::Login, PinType::UserPIN));
    EXPECT_EQ(L"4321", pin.GetPIN());
    EXPECT_EQ(L"", pin.GetPIN2());
    EXPECT_TRUE(pin.Show(DialogType::Login, PinType::SOPIN));
    // Changing a PIN is not answered by this handler. Show gives false without calling the hook,
    // and the PIN kept from the login before it is cleared.
    EXPECT_FALSE(pin.Show(DialogType::ChangePIN, PinType::UserPIN));
    EXPECT_EQ(L"", pin.GetPIN());
    // Here the hook is called, and its empty answer makes Show return false. This differs from the
    // ChangePIN case, where the hook is not reached.
    answer = L"";
    EXPECT_FALSE(pin.Show(DialogType::UnblockPIN, PinType::SOPIN));

    TolvaneLib::Pkcs11PinPad pinPad;
    pinPad.Show(DialogType::InitCard, PinType::SOPIN);
    // Hide takes no arguments, so the handler has to remember the kinds from the last Show to pass
    // them to the closing hook.
    pinPad.Hide();
    pinPad.Show(DialogType::Login, PinType::UserPIN);
    pinPad.Arm(false);
    pinPad.Hide();
    // Made while disarmed, so it must not reach the show hook. Arming again before the Hide must
    // not produce a second closing call either.
    pinPad.Show(DialogType::Login, PinType::UserPIN);
    pinPad.Arm(true);
    pinPad.Hide();
    // Tracing the list: the three pin lines come from the two logins and the unblocking, with no
    // line for ChangePIN. InitCard gives one pair of show and close, and the two login rounds
    // together give just one pair, since the second was shown while disarmed.
    EXPECT_EQ(
        (std::vector<std::string>{"pin 1 1", "pin 1 2", "pin 3 2", "show 4 2", "close 4 2", "show 1 1", "close 1 1"}),
        calls);
}
