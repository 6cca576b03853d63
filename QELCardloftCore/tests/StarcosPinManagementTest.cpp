// Initialising, changing, unblocking, resetting and deactivating PINs on
// the four Starcos card classes against the software card's profiles
// through the test binary's pcscd. What a PIN now is comes from the
// software card (the value each PIN accepts, its counter) and, on 3.0 and
// 3.5, from a VERIFY that pyscard sends through the same pcscd; commands
// are compared byte for byte with the table in testing/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QELCardloftCore/Log.h"
#include "StarcosTestSupport.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosPinApdus.h"

namespace {

using namespace starcos_testing;
using tolvane_testing::StarcosPinFiles;
using tolvane_testing::StarcosPins;
namespace apdu = tolvane_testing::starcos_pin_apdu;

// Named as the Ingenico terminal's client slot, so that the pair of the
// terminal table recognises it by name; the other tests make their pair a
// standard reader.
const VpcdReader kReader{"INGENICO iHC Smart Card Terminal 0", 0x9D91};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);

constexpr uint16_t kPinInfoFile = 0x5620;
constexpr uint16_t kStatusFile = 0x56A0;
constexpr uint16_t kPolicyFile = 0x56B0;
constexpr uint16_t kHistoryFile = 0x56C0;
constexpr uint16_t kAuditFile = 0x56D0;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

const Bytes kPin = StarcosPins{}.pin;
const Bytes kPuk = StarcosPins{}.puk;
const Bytes kFurther = StarcosPins{}.further;
const Bytes kTransport = StarcosPins{}.transport;
const Bytes kNew = Text("246810");
const Bytes kWrong = Text("999999");
// The value blockAuthCode presents first.
const Bytes kDummy = Text("00000000");

std::string TransportSetting() {
    return "[Core]\nInitialPinValue = " + std::string(kTransport.begin(), kTransport.end()) + "\n";
}

class StarcosPinManagementTest : public StarcosCardFixture {
protected:
    StarcosPinManagementTest() : StarcosCardFixture(kReader) {}

    void SetUp() override {
        StarcosCardFixture::SetUp();
        Configure(true);
    }
    // The system settings with or without the transport PIN.
    void Configure(bool transport) {
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + (transport ? TransportSetting() : ""));
        GetConfigCore()->Load();
    }

    StarcosKind KindOf() const { return GetParam().kind; }
    bool Is30() const { return KindOf() == StarcosKind::Starcos30; }
    bool Plain() const { return !IsEsign(); }
    tolvane_testing::StarcosReferences Refs() const { return tolvane_testing::StarcosPinReferences(KindOf()); }
    int Reference(CardAuthId id) const {
        return id == CardAuthPin ? Refs().pin : id == CardAuthPuk ? Refs().puk : Refs().further;
    }

    Cardloft::Core::Card& Object() { return *m_pair->card; }
    void Forget() {
        Card().ClearLog();
        Card().ClearPlainCommands();
    }
    // A new layout with these PIN files, the PINs of `delivered` holding the
    // transport PIN, and a new pair; the card information read.
    // `prepare` changes the card before the pair first reads it.
    CardInfo* Fresh(const StarcosPinFiles& files = StarcosPinFiles{}, const std::vector<int>& delivered = {},
                    const std::function<void()>& prepare = nullptr) {
        m_pair.reset();
        LayOut();
        tolvane_testing::PersonaliseStarcosPins(Card(), KindOf(), files);
        for (int id : delivered)
            tolvane_testing::DeliverStarcosPin(Card(), KindOf(), id, kTransport);
        if (prepare)
            prepare();
        m_pair = std::make_unique<StarcosPair>(GetParam(), m_reader.Slot(1), true);
        EXPECT_EQ(Object().Open(), OK);
        CardInfo* info = Object().GetCardInfo(true);
        Forget();
        return info;
    }
    // The card's counter of `reference` at 0, read into the card information.
    void Block(int reference) {
        Card().SetTries(reference, 0);
        ASSERT_NE(Object().GetCardInfo(true), nullptr);
        Forget();
    }
    CardInfo* Info() { return Object().GetCardInfo(false); }

    // The commands sent, as received or unwrapped from secure messaging.
    Apdus Sent() {
        Apdus wire = Wire(Card());
        for (const Bytes& plain : Card().PlainCommands())
            wire.push_back(HexOf(plain));
        return wire;
    }
    // The PIN-management commands among them (VERIFY, CHANGE REFERENCE
    // DATA, RESET RETRY COUNTER with data), in order.
    Apdus PinCommands() {
        Apdus pins;
        for (const std::string& command : Sent()) {
            const std::string head = command.substr(0, 4);
            if ((head == "0020" || head == "0024" || head == "002C") && command.size() > 8)
                pins.push_back(command);
        }
        return pins;
    }
    Bytes InitialisedFlag(int id) { return Card().Records(kPinInfoFile).at(static_cast<size_t>(id) - 1); }

    // pyscard asks the card whether `reference` holds `value`: the status
    // words of VERIFY without and with the value, after the pair let the
    // card go.
    std::pair<unsigned int, unsigned int> Probe(int reference, const Bytes& value) {
        Object().Close();
        const std::string source = std::getenv("TOLVANE_SOURCE_DIR") ? std::getenv("TOLVANE_SOURCE_DIR") : ".";
        char ref[4];
        std::snprintf(ref, sizeof ref, "%02X", reference);
        const tolvane_testing::ProcessResult run =
            tolvane_testing::Run({"/usr/bin/python3", source + "/QELCardloftCore/tests/starcos_pin_probe.py",
                                  m_reader.Slot(1), std::string(ref) + ":" + HexOf(value)});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::istringstream in(run.out);
        std::string echoed;
        unsigned int state = 0;
        unsigned int verify = 0;
        in >> echoed >> std::hex >> state >> verify;
        EXPECT_EQ(Object().Open(), OK);
        return {state, verify};
    }
    // The PIN holds `value`: the software card says so, and on 3.0 and 3.5
    // pyscard's VERIFY with it answers 9000.
    void ExpectHolds(int reference, const Bytes& value) {
        EXPECT_EQ(Card().PinValue(reference), value) << std::hex << reference;
        if (Plain()) {
            EXPECT_EQ(Probe(reference, value).second, 0x9000u) << std::hex << reference;
        }
    }

    int Init(CardAuthId id, const Bytes& pin) {
        return Object().InitAuthCode(id, pin.data(), static_cast<unsigned int>(pin.size()));
    }
    int Change(CardAuthId id, const Bytes& old, const Bytes& pin) {
        return Object().ChangeAuthCode(id, old.data(), static_cast<unsigned int>(old.size()), pin.data(),
                                       static_cast<unsigned int>(pin.size()));
    }
    int Unblock(CardAuthId id, const Bytes& puk, const Bytes& pin, bool onlyIfBlocked = false) {
        return Object().UnblockAuthCode(id, puk.data(), static_cast<unsigned int>(puk.size()), pin.data(),
                                        static_cast<unsigned int>(pin.size()), onlyIfBlocked);
    }
    int Reset(CardAuthId id, const Bytes& puk, const Bytes* pin) {
        return Object().ResetAuthCode(id, puk.data(), static_cast<unsigned int>(puk.size()),
                                      pin ? pin->data() : nullptr, pin ? static_cast<unsigned int>(pin->size()) : 0);
    }
    int Login(CardAuthId id, const Bytes& pin) {
        return Object().Login(id, pin.data(), static_cast<unsigned int>(pin.size()), false);
    }

    // The pair takes the reader's type from its name.
    void ByName() { m_pair->pair.SetReaderType(m_pair->pair.DetectReaderType(m_reader.Slot(1).c_str())); }

    // The physical PINs of the eSign kinds' user PIN.
    std::vector<int> PhysicalRefs() const {
        std::vector<int> refs{Refs().pin, Refs().esign1};
        if (Refs().esign2 != 0)
            refs.push_back(Refs().esign2);
        return refs;
    }
    // Every physical PIN holds `value` with a full counter.
    void ExpectPhysical(const Bytes& value) {
        for (int reference : PhysicalRefs()) {
            EXPECT_EQ(Card().PinValue(reference), value) << std::hex << reference;
            EXPECT_EQ(Card().TriesLeft(reference), 3) << std::hex << reference;
        }
    }
    // The operation status records (1 init, 2 change, 3 unblock).
    unsigned char Status(int operation) { return Card().Records(kStatusFile).at(operation - 1).at(2); }
    // A software card of the kind in-process, with device authentication,
    // prepared, its information read and its log cleared.
    std::unique_ptr<tolvane_testing::StarcosInProcess> InProcess(const std::function<void(IsoCard&)>& prepare) {
        auto rig = std::make_unique<tolvane_testing::StarcosInProcess>(KindOf());
        if (KindOf() == StarcosKind::Starcos35eSign)
            cardloft_testing::EnableDeviceAuth(rig->card, "", cardloft_testing::kTestAuth35MacKey,
                                               cardloft_testing::kTestAuth35EncKey);
        else
            cardloft_testing::EnableDeviceAuth(rig->card, "");
        prepare(rig->card);
        EXPECT_EQ(rig->Object().Open(), OK);
        EXPECT_NE(rig->Object().GetCardInfo(true), nullptr);
        rig->card.ClearLog();
        return rig;
    }
    // What python says.
    std::string Oracle(const std::vector<std::string>& args) {
        const std::string source = std::getenv("TOLVANE_SOURCE_DIR") ? std::getenv("TOLVANE_SOURCE_DIR") : ".";
        std::vector<std::string> argv{"/usr/bin/python3",
                                      source + "/QELCardloftCore/tests/starcos_time_hash_oracle.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        const tolvane_testing::ProcessResult run = tolvane_testing::Run(argv);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::string out = run.out;
        out.erase(out.find_last_not_of("\n") + 1);
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Starcos, StarcosPinManagementTest, ::testing::ValuesIn(kKinds), KindName);

// Initialising a PIN the issuer delivered with the transport PIN: the card
// takes CHANGE REFERENCE DATA with the transport PIN and the new one, after
// the transport PIN was verified where the kind checks it.
TEST_P(StarcosPinManagementTest, InitialiseSetsTheNewPinFromTheTransportPin) {
    struct Case {
        CardAuthId id;
        bool transportCheck;  // VERIFY of the transport PIN first
    };
    std::vector<Case> cases;
    switch (KindOf()) {
    case StarcosKind::Starcos30:
        cases = {{CardAuthPin, false}, {CardAuthPin3, false}};
        break;
    case StarcosKind::Starcos35:
        cases = {{CardAuthPin, true}, {CardAuthPin3, true}};
        break;
    default:
        // The eSign kinds' further PIN; the user PIN has its own variant.
        cases = {{CardAuthPin3, true}};
        break;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const int id = static_cast<int>(c.id);
        ASSERT_NE(Fresh({}, {id}), nullptr);
        EXPECT_EQ(Info()->m_cardFlags & (1u << id), 0u);
        EXPECT_EQ(Init(c.id, kNew), OK);
        Apdus expected;
        if (c.transportCheck)
            expected.push_back(apdu::Verify(Reference(c.id), kTransport));
        expected.push_back(apdu::ChangeReferenceData(Reference(c.id), kTransport, kNew));
        EXPECT_EQ(PinCommands(), expected);
        EXPECT_EQ(InitialisedFlag(id), (Bytes{static_cast<unsigned char>(id), 0x01, 0x01}));
        EXPECT_EQ(Info()->m_pinInfo.m_inUse[id - 1], 1);
        EXPECT_NE(Info()->m_cardFlags & (1u << id), 0u);
        ExpectHolds(Reference(c.id), kNew);
    }
}

// The input and state checks of the regular operations: each row on a
// fresh card, its result, and whether a command reached the card.
TEST_P(StarcosPinManagementTest, RefusalsSendNothing) {
    const CardAuthId regular = IsEsign() ? CardAuthPin3 : CardAuthPin;
    struct Case {
        const char* what;
        std::vector<int> delivered;
        std::function<int()> run;
        int result;
    };
    const Bytes shortPin = Text("123");
    const Bytes longPin = Text("1234567890123");
    const int delivered = static_cast<int>(regular);
    std::vector<Case> cases = {
        {"init of an initialised PIN", {}, [&] { return Init(regular, kNew); }, ERR_OPERATION_NOT_ALLOWED},
        {"init of id 5", {}, [&] { return Init(static_cast<CardAuthId>(5), kNew); }, ERR_INVALID_PARAMETER},
        {"change of the PUK", {}, [&] { return Change(CardAuthPuk, kPuk, kNew); }, ERR_OPERATION_NOT_ALLOWED},
        {"deactivation of the PUK",
         {},
         [&] { return Object().DeactivateAuthCode(CardAuthPuk); },
         ERR_OPERATION_NOT_ALLOWED},
        {"deactivation of id 0",
         {},
         [&] { return Object().DeactivateAuthCode(static_cast<CardAuthId>(0)); },
         ERR_INVALID_PARAMETER},
        // Starcos 3.7 refuses every reset.
        {"reset of the PUK",
         {},
         [&] { return Reset(CardAuthPuk, kPuk, &kNew); },
         KindOf() == StarcosKind::Starcos37 ? 131 : ERR_OPERATION_NOT_ALLOWED},
        {"change of an uninitialised PIN",
         {delivered},
         [&] { return Change(regular, kTransport, kNew); },
         ERR_CARD_AUTH_CODE_NOT_INITIALIZED},
        {"deactivation of an uninitialised PIN", {delivered}, [&] { return Object().DeactivateAuthCode(regular); }, OK},
    };
    if (IsEsign()) {
        // 3.0 and 3.5 verify the PUK before they look at the PIN's state.
        cases.push_back({"unblock only if blocked, not blocked",
                         {},
                         [&] { return Unblock(regular, kPuk, kNew, true); },
                         ERR_OPERATION_NOT_ALLOWED});
    }
    if (KindOf() != StarcosKind::Starcos37) {
        cases.push_back(
            {"new PIN of 3 bytes", {delivered}, [&] { return Init(regular, shortPin); }, ERR_INVALID_PARAMETER});
        cases.push_back(
            {"new PIN of 13 bytes", {}, [&] { return Change(regular, kPin, longPin); }, ERR_INVALID_PARAMETER});
        cases.push_back({"old PIN null",
                         {},
                         [&] { return Object().ChangeAuthCode(regular, nullptr, 6, kNew.data(), 6); },
                         ERR_INVALID_PARAMETER});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(Fresh({}, c.delivered), nullptr);
        const std::vector<Bytes> records = Card().Records(kPinInfoFile);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_TRUE(PinCommands().empty());
        EXPECT_EQ(Card().Records(kPinInfoFile), records);
    }
    // A card that is not open.
    ASSERT_NE(Fresh(), nullptr);
    Object().Close();
    EXPECT_EQ(Change(regular, kPin, kNew), ERR_CARD_NOT_OPEN);
    EXPECT_EQ(Object().DeactivateAuthCode(regular), ERR_CARD_NOT_OPEN);
    EXPECT_TRUE(Card().Commands().empty());
}

// Without a configured transport PIN the operations that need it answer
// 106 before any command, and the log names the setting but no value.
TEST_P(StarcosPinManagementTest, NoTransportPinConfigured) {
    const CardAuthId regular = IsEsign() ? CardAuthPin3 : CardAuthPin;
    for (const char* value : {"", "1234567", "1234567a", "123456789"}) {
        SCOPED_TRACE(value);
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + "[Core]\nInitialPinValue = " + value + "\n");
        GetConfigCore()->Load();
        ASSERT_NE(Fresh({}, {static_cast<int>(regular)}), nullptr);
        EXPECT_EQ(Init(regular, kNew), ERR_OPERATION_FAILED);
        EXPECT_TRUE(PinCommands().empty());
        EXPECT_TRUE(m_log.Contains("Core:InitialPinValue"));
    }
    // A user's settings file cannot supply it.
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
    m_settings.WriteUser(TransportSetting());
    GetConfigCore()->Load();
    ASSERT_NE(Fresh({}, {static_cast<int>(regular)}), nullptr);
    EXPECT_EQ(Init(regular, kNew), ERR_OPERATION_FAILED);
    EXPECT_TRUE(PinCommands().empty());
}

// Changing a PIN: the old PIN verified first from 3.5 on, the card's
// counter followed on a wrong old PIN.
TEST_P(StarcosPinManagementTest, ChangeReplacesThePin) {
    const CardAuthId id = IsEsign() ? CardAuthPin3 : CardAuthPin;
    const Bytes& current = IsEsign() ? kFurther : kPin;
    const int reference = Reference(id);
    const int index = static_cast<int>(id) - 1;
    {
        SCOPED_TRACE("right old PIN");
        ASSERT_NE(Fresh(), nullptr);
        EXPECT_EQ(Change(id, current, kNew), OK);
        Apdus expected;
        if (!Is30())
            expected.push_back(apdu::Verify(reference, current));
        expected.push_back(apdu::ChangeReferenceData(reference, current, kNew));
        EXPECT_EQ(PinCommands(), expected);
        ExpectHolds(reference, kNew);
        EXPECT_EQ(Card().TriesLeft(reference), 3);
    }
    {
        SCOPED_TRACE("wrong old PIN");
        ASSERT_NE(Fresh(), nullptr);
        EXPECT_EQ(Change(id, kWrong, kNew), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(reference), 2);
        EXPECT_EQ(Info()->m_pinInfo.m_tries[index], 2);
        // 3.0 lets the command find out; the others stop at the VERIFY.
        EXPECT_EQ(PinCommands().size(), 1u);
        ExpectHolds(reference, current);
    }
    {
        SCOPED_TRACE("blocked PIN");
        StarcosPinFiles files;
        files.tries[index] = 0;
        files.blocked[index] = 1;
        ASSERT_NE(Fresh(files), nullptr);
        Block(reference);
        EXPECT_EQ(Change(id, current, kNew), ERR_CARD_AUTH_CODE_BLOCKED);
        EXPECT_EQ(Card().PinValue(reference), current);
    }
    if (Plain()) {
        SCOPED_TRACE("the file's copy of the counter follows the card");
        ASSERT_NE(Fresh(), nullptr);
        EXPECT_EQ(Change(id, kWrong, kNew), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().Records(kPinInfoFile).at(6), (Bytes{0x07, 0x01, 0x02}));
        EXPECT_EQ(Change(id, current, kNew), OK);
        EXPECT_EQ(Card().Records(kPinInfoFile).at(6), (Bytes{0x07, 0x01, 0x03}));
    }
}

// Unblocking with the PUK: 3.0 and 3.5 verify the PUK and send RESET RETRY
// COUNTER with the transport PIN and the new PIN (3.0, P1 10) or the new
// PIN alone (3.5, P1 02); the eSign kinds send the PUK inside (P1 00).
TEST_P(StarcosPinManagementTest, UnblockResetsTheCounterAndSetsTheNewPin) {
    const CardAuthId id = IsEsign() ? CardAuthPin3 : CardAuthPin;
    const int reference = Reference(id);
    const int index = static_cast<int>(id) - 1;
    StarcosPinFiles blocked;
    blocked.tries[index] = 0;
    blocked.blocked[index] = 1;
    Apdus expected;
    switch (KindOf()) {
    case StarcosKind::Starcos30:
        expected = {apdu::Verify(Refs().puk, kPuk),
                    apdu::ResetRetryCounter(0x10, reference, apdu::Joined(kTransport, kNew))};
        break;
    case StarcosKind::Starcos35:
        expected = {apdu::Verify(Refs().puk, kPuk), apdu::ResetRetryCounter(0x02, reference, kNew)};
        break;
    default:
        expected = {apdu::ResetRetryCounter(0x00, reference, apdu::Joined(kPuk, kNew))};
        break;
    }
    {
        SCOPED_TRACE("blocked PIN");
        ASSERT_NE(Fresh(blocked), nullptr);
        Block(reference);
        EXPECT_EQ(Unblock(id, kPuk, kNew, true), OK);
        EXPECT_EQ(PinCommands(), expected);
        EXPECT_EQ(Card().TriesLeft(reference), 3);
        EXPECT_EQ(Info()->m_pinInfo.m_tries[index], 3);
        EXPECT_EQ(Info()->m_pinInfo.m_blocked[index], 0);
        ExpectHolds(reference, kNew);
        EXPECT_EQ(Login(id, kNew), OK);
    }
    {
        SCOPED_TRACE("wrong PUK");
        ASSERT_NE(Fresh(blocked), nullptr);
        Block(reference);
        EXPECT_EQ(Unblock(id, kWrong, kNew), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Refs().puk), 2);
        EXPECT_EQ(Card().TriesLeft(reference), 0);
        EXPECT_EQ(Info()->m_pinInfo.m_tries[1], 2);
        EXPECT_EQ(Card().PinValue(reference), IsEsign() ? kFurther : kPin);
    }
    {
        SCOPED_TRACE("uninitialised PIN");
        ASSERT_NE(Fresh({}, {static_cast<int>(id)}), nullptr);
        EXPECT_EQ(Unblock(id, kPuk, kNew), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
        EXPECT_EQ(Card().PinValue(reference), kTransport);
    }
    if (Plain()) {
        SCOPED_TRACE("the card refuses the reset");
        ASSERT_NE(Fresh(blocked), nullptr);
        Block(reference);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "002C%02X%02X", Is30() ? 0x10 : 0x02, reference);
        const std::string raw = tolvane_testing::FromHex(prefix);
        Card().Answer(Bytes(raw.begin(), raw.end()), {0x69, 0x82});
        EXPECT_EQ(Unblock(id, kPuk, kNew), ERR_CARD_ACCESS_DENIED);
        Card().ClearAnswers();
    }
}

// Deactivation writes the flag and the mask only; the card keeps the PIN.
TEST_P(StarcosPinManagementTest, DeactivateMarksThePinUninitialised) {
    const CardAuthId id = IsEsign() ? CardAuthPin3 : CardAuthPin;
    const int number = static_cast<int>(id);
    ASSERT_NE(Fresh(), nullptr);
    const Bytes before = Card().PinValue(Reference(id));
    EXPECT_EQ(Object().DeactivateAuthCode(id), OK);
    EXPECT_TRUE(PinCommands().empty());
    EXPECT_EQ(InitialisedFlag(number), (Bytes{static_cast<unsigned char>(number), 0x01, 0x00}));
    EXPECT_EQ(Info()->m_pinInfo.m_inUse[number - 1], 0);
    EXPECT_EQ(Info()->m_cardFlags & (1u << number), 0u);
    EXPECT_EQ(Card().PinValue(Reference(id)), before);
    EXPECT_EQ(Login(id, before), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    // Read again from the card, it stays uninitialised.
    ASSERT_NE(Object().GetCardInfo(true), nullptr);
    EXPECT_EQ(Info()->m_pinInfo.m_inUse[number - 1], 0);
}

// ResetAuthCode: 3.0 blocks an unblocked PIN with wrong entries first, 3.5
// and 3.5 eSign unblock, 3.7 refuses. Without a new PIN the PIN holds the
// transport PIN and counts as uninitialised until InitAuthCode sets one.
TEST_P(StarcosPinManagementTest, ResetToTheTransportPin) {
    const CardAuthId id = IsEsign() ? CardAuthPin3 : CardAuthPin;
    const int reference = Reference(id);
    const int number = static_cast<int>(id);
    if (KindOf() == StarcosKind::Starcos37) {
        ASSERT_NE(Fresh(), nullptr);
        for (CardAuthId any : {CardAuthPin, CardAuthPuk, CardAuthPin3, static_cast<CardAuthId>(9)}) {
            EXPECT_EQ(Reset(any, kPuk, &kNew), 131);
            EXPECT_EQ(Reset(any, kWrong, nullptr), 131);
        }
        EXPECT_TRUE(Card().Commands().empty());
        EXPECT_TRUE(m_log.Contains("ResetAuthCode is not supported on Starcos 3.7 cards."));
        return;
    }
    ASSERT_NE(Fresh(), nullptr);
    EXPECT_EQ(Reset(id, kPuk, nullptr), OK);
    if (Is30()) {
        // Three wrong dummies, the blocked answer, the PUK, the reset.
        const Apdus pins = PinCommands();
        ASSERT_EQ(pins.size(), 6u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(pins[i], apdu::Verify(reference, kDummy)) << i;
        EXPECT_EQ(pins[4], apdu::Verify(Refs().puk, kPuk));
        EXPECT_EQ(pins[5], apdu::ResetRetryCounter(0x10, reference, apdu::Joined(kTransport, kTransport)));
    }
    ExpectHolds(reference, kTransport);
    EXPECT_EQ(Card().TriesLeft(reference), 3);
    EXPECT_EQ(InitialisedFlag(number), (Bytes{static_cast<unsigned char>(number), 0x01, 0x00}));
    EXPECT_EQ(Login(id, kTransport), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    EXPECT_EQ(Init(id, kNew), OK);
    ExpectHolds(reference, kNew);
    EXPECT_EQ(Login(id, kNew), OK);

    SCOPED_TRACE("with a new PIN");
    ASSERT_NE(Fresh(), nullptr);
    EXPECT_EQ(Reset(id, kPuk, &kNew), OK);
    ExpectHolds(reference, kNew);
    EXPECT_EQ(InitialisedFlag(number), (Bytes{static_cast<unsigned char>(number), 0x01, 0x01}));
    EXPECT_EQ(Login(id, kNew), OK);
    if (KindOf() == StarcosKind::Starcos35eSign) {
        // The user PIN goes through the eSign unblock: every physical PIN.
        SCOPED_TRACE("the eSign user PIN");
        ASSERT_NE(Fresh(), nullptr);
        EXPECT_EQ(Reset(CardAuthPin, kPuk, nullptr), OK);
        ExpectPhysical(kTransport);
        EXPECT_EQ(InitialisedFlag(1), (Bytes{0x01, 0x01, 0x00}));
        EXPECT_EQ(Login(CardAuthPin, kTransport), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
        EXPECT_EQ(Init(CardAuthPin, kNew), OK);
        ExpectPhysical(kNew);
        EXPECT_EQ(Login(CardAuthPin, kNew), OK);
    }
}

// Starcos 3.0's blocking with the dummy PIN: a card whose PIN the dummy
// is raises its first digit and goes on; a card whose counter does not
// fall is given up with 106 after the maximum plus one wrong entries; the
// PIN pad is never asked.
TEST_P(StarcosPinManagementTest, Starcos30BlocksWithDummies) {
    if (!Is30())
        GTEST_SKIP() << "3.0 only";
    auto* card = dynamic_cast<Starcos30Card*>(&Object());
    {
        SCOPED_TRACE("the dummy is the PIN");
        ASSERT_NE(Fresh(), nullptr);
        card = dynamic_cast<Starcos30Card*>(&Object());
        Card().SetPinValue(Refs().pin, kDummy);
        m_pair->pair.GetReader()->SetSpeEnabled(true);
        EXPECT_EQ(card->blockAuthCode(CardAuthPin), OK);
        const Bytes raised = Text("10000000");
        const Apdus expected = {apdu::Verify(1, kDummy), apdu::Verify(1, raised), apdu::Verify(1, raised),
                                apdu::Verify(1, raised), apdu::Verify(1, raised)};
        EXPECT_EQ(PinCommands(), expected);
        EXPECT_EQ(Card().TriesLeft(Refs().pin), 0);
        EXPECT_EQ(Info()->m_pinInfo.m_blocked[0], 1);
        EXPECT_EQ(Card().Records(kPinInfoFile).at(3), (Bytes{0x04, 0x01, 0x01}));
    }
    {
        SCOPED_TRACE("a counter that does not fall");
        ASSERT_NE(Fresh(), nullptr);
        card = dynamic_cast<Starcos30Card*>(&Object());
        const std::string raw = tolvane_testing::FromHex("0020000108");
        Card().Answer(Bytes(raw.begin(), raw.end()), {0x63, 0xC3});
        EXPECT_EQ(card->blockAuthCode(CardAuthPin), ERR_OPERATION_FAILED);
        EXPECT_EQ(PinCommands().size(), 4u);
        // The reset stops there too.
        Forget();
        EXPECT_EQ(Reset(CardAuthPin, kPuk, &kNew), ERR_OPERATION_FAILED);
        EXPECT_EQ(PinCommands().size(), 4u);
        Card().ClearAnswers();
        EXPECT_EQ(Card().PinValue(Refs().pin), kPin);
    }
}

// The eSign kinds' user PIN is set on every physical PIN in the order 06,
// 81 (, 86) while the initialisation is marked on the card. 3.5 eSign
// writes the effective minimum into its policy; 3.7 records the change in
// UTC when its policy tracks the validity period.
TEST_P(StarcosPinManagementTest, EsignInitialiseSetsEveryPhysicalPin) {
    if (!IsEsign())
        GTEST_SKIP() << "the eSign kinds";
    const bool v37 = KindOf() == StarcosKind::Starcos37;
    if (!v37) {
        // An effective minimum of 8 above the card's 6; the new PIN is
        // shorter, which 3.5 eSign does not check at initialisation.
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + TransportSetting() + "MinPinLength = 8\n");
        GetConfigCore()->Load();
    }
    StarcosPinFiles files;
    files.pinPolicy[2] = 0x02;  // validity period (3.7)
    files.pinPolicy[5] = 0xFF;
    files.pinPolicy[6] = 0xFF;
    ASSERT_NE(Fresh(files, {1}), nullptr);
    EXPECT_EQ(Login(CardAuthPin, kTransport), ERR_CARD_AUTH_CODE_NOT_INITIALIZED);
    EXPECT_EQ(Init(CardAuthPin, kNew), OK);
    Apdus expected;
    for (int reference : PhysicalRefs())
        expected.push_back(apdu::ChangeReferenceData(reference, kTransport, kNew));
    EXPECT_EQ(PinCommands(), expected);
    // Marked while it ran, cleared after.
    const Apdus sent = Sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "00DC010403010101"), sent.end());
    EXPECT_EQ(Status(1), 0);
    ExpectPhysical(kNew);
    EXPECT_EQ(InitialisedFlag(1), (Bytes{0x01, 0x01, 0x01}));
    EXPECT_NE(Info()->m_cardFlags & 0x02u, 0u);
    if (v37) {
        const Bytes record5 = Card().Records(kPinInfoFile).at(4);
        ASSERT_EQ(record5.size(), 9u);
        EXPECT_LE(std::stoi(Oracle({"age", "utc", HexOf(Bytes(record5.begin() + 2, record5.end()))})), 2);
    } else {
        EXPECT_EQ(Card().Records(kPolicyFile).at(0), (Bytes{0x01, 0x01, 0x08}));
    }
    EXPECT_EQ(Login(CardAuthPin, kNew), OK);
    // Initialised now: a second init sends nothing.
    Forget();
    EXPECT_EQ(Init(CardAuthPin, kPin), ERR_OPERATION_NOT_ALLOWED);
    EXPECT_TRUE(PinCommands().empty());
}

// The change of the eSign user PIN starts with the physical PIN that has
// the fewest tries: a wrong old PIN then costs only that PIN its last try.
TEST_P(StarcosPinManagementTest, EsignChangeStartsWithTheFewestTries) {
    if (!IsEsign())
        GTEST_SKIP() << "the eSign kinds";
    const int esign1 = Refs().esign1;
    const auto lowOnPin4 = [this, esign1] { Card().SetTries(esign1, 1); };
    {
        SCOPED_TRACE("wrong old PIN");
        ASSERT_NE(Fresh({}, {}, lowOnPin4), nullptr);
        EXPECT_EQ(Change(CardAuthPin, kWrong, kNew), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(PinCommands(), (Apdus{apdu::Verify(esign1, kWrong)}));
        EXPECT_EQ(Card().TriesLeft(esign1), 0);
        for (int reference : PhysicalRefs()) {
            EXPECT_EQ(Card().PinValue(reference), kPin);
            if (reference != esign1) {
                EXPECT_EQ(Card().TriesLeft(reference), 3) << std::hex << reference;
            }
        }
        // Nothing changed: the mark is taken back.
        EXPECT_EQ(Status(2), 0);
    }
    {
        SCOPED_TRACE("right old PIN");
        ASSERT_NE(Fresh({}, {}, lowOnPin4), nullptr);
        EXPECT_EQ(Change(CardAuthPin, kPin, kNew), OK);
        Apdus expected{apdu::Verify(esign1, kPin), apdu::ChangeReferenceData(esign1, kPin, kNew)};
        for (int reference : PhysicalRefs())
            if (reference != esign1)
                expected.push_back(apdu::ChangeReferenceData(reference, kPin, kNew));
        EXPECT_EQ(PinCommands(), expected);
        ExpectPhysical(kNew);
        EXPECT_EQ(Status(2), 0);
        EXPECT_EQ(Login(CardAuthPin, kNew), OK);
    }
}

// An interrupted change on 3.5 eSign (PIN 4 changed, the mark set): the
// logical PIN is refused, and the repeated change tries the new PIN on
// each physical PIN, changes those that refuse it and clears the mark.
TEST_P(StarcosPinManagementTest, EsignInterruptedChangeIsCompleted) {
    if (KindOf() != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "3.5 eSign";
    StarcosPinFiles files;
    files.operationStatus[1] = 1;
    ASSERT_NE(Fresh(files, {}, [this] { Card().SetPinValue(Refs().esign1, kNew); }), nullptr);
    EXPECT_EQ(Login(CardAuthPin, kPin), ERR_OPERATION_NOT_ALLOWED);
    EXPECT_TRUE(PinCommands().empty());
    EXPECT_EQ(Change(CardAuthPin, kPin, kNew), OK);
    const Apdus expected{
        apdu::Verify(0x06, kNew), apdu::Verify(0x06, kPin), apdu::ChangeReferenceData(0x06, kPin, kNew),
        apdu::Verify(0x81, kNew), apdu::Verify(0x86, kNew), apdu::ChangeReferenceData(0x86, kPin, kNew)};
    EXPECT_EQ(PinCommands(), expected);
    ExpectPhysical(kNew);
    EXPECT_EQ(Status(2), 0);
    EXPECT_EQ(Login(CardAuthPin, kNew), OK);
}

// Starcos 3.7's history: the new PIN may be neither the old one nor a
// remembered one; a change stores the SHA-1 of the replaced PIN, the time
// of the change in UTC and a PIN-change audit record.
TEST_P(StarcosPinManagementTest, Starcos37ChangeKeepsTheHistory) {
    if (KindOf() != StarcosKind::Starcos37)
        GTEST_SKIP() << "3.7";
    const Bytes remembered = Text("135790");
    const std::string rememberedHash = Oracle({"sha1", HexOf(remembered)});
    Bytes historyRecord{0x01, 0x14};
    const std::string raw = tolvane_testing::FromHex(rememberedHash);
    historyRecord.insert(historyRecord.end(), raw.begin(), raw.end());
    StarcosPinFiles files;
    // Validity period and history, depth 3, a validity far ahead.
    files.pinPolicy = {6, 8, 0x06, 0x1F, 0x00, 0xFF, 0xFF, 3};
    const auto remember = [this, &historyRecord] { Card().SetRecords(kHistoryFile, {historyRecord}); };
    for (const Bytes& refused : {kPin, remembered}) {
        SCOPED_TRACE(std::string(refused.begin(), refused.end()));
        ASSERT_NE(Fresh(files, {}, remember), nullptr);
        EXPECT_EQ(Change(CardAuthPin, kPin, refused), 133);
        EXPECT_TRUE(m_log.Contains(
            "This value of the new PIN cannot be set because it is identical to one of the previous PINs."));
        for (const std::string& command : PinCommands())
            EXPECT_NE(command.substr(0, 4), "0024") << command;
        ExpectPhysical(kPin);
        EXPECT_EQ(Card().Records(kHistoryFile).size(), 1u);
        EXPECT_EQ(Status(2), 0);
    }
    ASSERT_NE(Fresh(files, {}, remember), nullptr);
    const size_t auditBefore = Card().Records(kAuditFile).size();
    EXPECT_EQ(Change(CardAuthPin, kPin, kNew), OK);
    ExpectPhysical(kNew);
    EXPECT_EQ(Status(2), 0);
    // The newest history record: the SHA-1 of the PIN replaced.
    const std::vector<Bytes> history = Card().Records(kHistoryFile);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(HexOf(history[0]), "0114" + Oracle({"sha1", HexOf(kPin)}));
    EXPECT_EQ(history[1], historyRecord);
    // Record 5: now in UTC.
    const Bytes record5 = Card().Records(kPinInfoFile).at(4);
    ASSERT_EQ(record5.size(), 9u);
    EXPECT_LE(std::stoi(Oracle({"age", "utc", HexOf(Bytes(record5.begin() + 2, record5.end()))})), 2);
    // The newest audit record: a PIN change at local time now.
    const std::vector<Bytes> audit = Card().Records(kAuditFile);
    ASSERT_EQ(audit.size(), auditBefore + 1);
    ASSERT_GE(audit[0].size(), 9u);
    EXPECT_EQ(audit[0][0], 0x50);
    EXPECT_EQ(audit[0][1], 0x07);
    EXPECT_LE(std::stoi(Oracle({"age", "local", HexOf(Bytes(audit[0].begin() + 2, audit[0].begin() + 9))})), 2);
    // The replaced PIN is now refused as remembered.
    Forget();
    EXPECT_EQ(Change(CardAuthPin, kNew, kPin), 133);
}

// Unblocking the eSign user PIN: 3.5 eSign sets the new PIN on every
// physical PIN (P1 00, PUK and new PIN); 3.7 resets the counters only (P1
// 01, the PUK), the PIN keeps its value.
TEST_P(StarcosPinManagementTest, EsignUnblock) {
    if (!IsEsign())
        GTEST_SKIP() << "the eSign kinds";
    const bool v37 = KindOf() == StarcosKind::Starcos37;
    const auto blockAll = [this] {
        for (int reference : PhysicalRefs())
            Card().SetTries(reference, 0);
    };
    ASSERT_NE(Fresh({}, {}, blockAll), nullptr);
    EXPECT_EQ(Login(CardAuthPin, kPin), ERR_CARD_AUTH_CODE_BLOCKED);
    EXPECT_EQ(Unblock(CardAuthPin, kPuk, kNew, true), OK);
    Apdus expected;
    for (int reference : PhysicalRefs())
        expected.push_back(v37 ? apdu::ResetRetryCounter(0x01, reference, kPuk)
                               : apdu::ResetRetryCounter(0x00, reference, apdu::Joined(kPuk, kNew)));
    EXPECT_EQ(PinCommands(), expected);
    ExpectPhysical(v37 ? kPin : kNew);
    EXPECT_EQ(Status(3), 0);
    EXPECT_EQ(Info()->m_pinInfo.m_blocked[0], 0);
    EXPECT_EQ(Login(CardAuthPin, v37 ? kPin : kNew), OK);
    {
        SCOPED_TRACE("wrong PUK");
        ASSERT_NE(Fresh({}, {}, blockAll), nullptr);
        EXPECT_EQ(Unblock(CardAuthPin, kWrong, kNew), ERR_CARD_AUTH_CODE_INVALID);
        EXPECT_EQ(Card().TriesLeft(Refs().puk), 2);
        EXPECT_EQ(Info()->m_pinInfo.m_tries[1], 2);
        for (int reference : PhysicalRefs())
            EXPECT_EQ(Card().TriesLeft(reference), 0);
    }
    {
        SCOPED_TRACE("not blocked, only if blocked");
        ASSERT_NE(Fresh(), nullptr);
        EXPECT_EQ(Unblock(CardAuthPin, kPuk, kNew, true), ERR_OPERATION_NOT_ALLOWED);
        EXPECT_TRUE(PinCommands().empty());
    }
}

// The card pulled at each command of the eSign operations (in-process, so
// the removal lands exactly there). After re-insertion, a logical login
// is refused while a change is marked, and running the operation again, or
// the card-information read that clears a finished mark, leaves every
// physical PIN holding the new value with a full counter and no mark set.
TEST_P(StarcosPinManagementTest, CardPulledAtEveryCommandOfAnEsignOperation) {
    if (!IsEsign())
        GTEST_SKIP() << "the eSign kinds";
    const bool v37 = KindOf() == StarcosKind::Starcos37;
    struct Operation {
        const char* name;
        std::function<void(IsoCard&)> prepare;
        std::function<int(Cardloft::Core::Card&)> run;
    };
    const auto blockAll = [this](IsoCard& card) {
        for (int reference : PhysicalRefs())
            card.SetTries(reference, 0);
    };
    std::vector<Operation> operations = {
        {"init", [this](IsoCard& card) { tolvane_testing::DeliverStarcosPin(card, KindOf(), 1, kTransport); },
         [](Cardloft::Core::Card& card) { return card.InitAuthCode(CardAuthPin, kNew.data(), 6); }},
        {"change", [](IsoCard&) {},
         [](Cardloft::Core::Card& card) { return card.ChangeAuthCode(CardAuthPin, kPin.data(), 6, kNew.data(), 6); }},
    };
    if (!v37)
        operations.push_back({"unblock", blockAll, [](Cardloft::Core::Card& card) {
                                  return card.UnblockAuthCode(CardAuthPin, kPuk.data(), 8, kNew.data(), 6, false);
                              }});
    const auto make = [this](const Operation& operation) { return InProcess(operation.prepare); };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        size_t commands = 0;
        {
            auto rig = make(operation);
            ASSERT_EQ(operation.run(rig->Object()), OK);
            commands = rig->card.Commands().size();
        }
        ASSERT_GT(commands, 2u);
        for (size_t n = 1; n <= commands; ++n) {
            SCOPED_TRACE(::testing::Message() << "pulled at command " << n);
            auto rig = make(operation);
            IsoCard& card = rig->card;
            rig->card.InjectRemoval(static_cast<int>(n));
            operation.run(rig->Object());
            ASSERT_TRUE(card.Pulled());
            // The application closes the card it lost and opens it again.
            rig->Object().Close();
            card.ClearInjections();
            rig->Insert();
            ASSERT_EQ(rig->Object().Open(), OK);
            ASSERT_NE(rig->Object().GetCardInfo(true), nullptr);
            const auto marked = [&card] {
                for (const Bytes& record : card.Records(kStatusFile))
                    if (record.at(2) != 0)
                        return true;
                return false;
            };
            bool allNew = true;
            for (int reference : PhysicalRefs())
                allNew = allNew && card.PinValue(reference) == kNew;
            if (card.Records(kStatusFile).at(1).at(2) != 0) {
                EXPECT_EQ(rig->Object().Login(CardAuthPin, kPin.data(), 6, false), ERR_OPERATION_NOT_ALLOWED);
            }
            if (marked() || !allNew) {
                EXPECT_EQ(operation.run(rig->Object()), OK);
            }
            EXPECT_FALSE(marked());
            for (int reference : PhysicalRefs()) {
                EXPECT_EQ(card.PinValue(reference), kNew) << std::hex << reference;
                EXPECT_EQ(card.TriesLeft(reference), 3) << std::hex << reference;
            }
            EXPECT_EQ(card.Records(kPinInfoFile).at(0), (Bytes{0x01, 0x01, 0x01}));
            EXPECT_EQ(rig->Object().Login(CardAuthPin, kNew.data(), 6, false), OK);
        }
    }
}

// The PIN operation status file 3F00/3F50/56A0 not found (6A82) where an
// eSign operation of 3.5 eSign marks its start or end: the selection gives
// 130 for a DF on the way and 129 for the file itself, and the operation
// passes it on. At the start nothing is touched; at the end of a change
// every physical PIN holds the new PIN, the mark stays set and the next
// run completes the change.
TEST_P(StarcosPinManagementTest, Esign35StatusFileNotFound) {
    if (KindOf() != StarcosKind::Starcos35eSign)
        GTEST_SKIP() << "3.5 eSign";
    struct Operation {
        int status;  // the operation's record in the status file
        std::function<void(IsoCard&)> prepare;
        std::function<int(Cardloft::Core::Card&)> run;
        Bytes before;  // what the physical PINs hold before
    };
    const Operation init{
        1, [this](IsoCard& card) { tolvane_testing::DeliverStarcosPin(card, KindOf(), 1, kTransport); },
        [](Cardloft::Core::Card& card) { return card.InitAuthCode(CardAuthPin, kNew.data(), 6); }, kTransport};
    const Operation change{
        2, [](IsoCard&) {},
        [](Cardloft::Core::Card& card) { return card.ChangeAuthCode(CardAuthPin, kPin.data(), 6, kNew.data(), 6); },
        kPin};
    const Operation unblock{3,
                            [this](IsoCard& card) {
                                for (int reference : PhysicalRefs())
                                    card.SetTries(reference, 0);
                            },
                            [](Cardloft::Core::Card& card) {
                                return card.UnblockAuthCode(CardAuthPin, kPuk.data(), 8, kNew.data(), 6, false);
                            },
                            kPin};
    struct Case {
        const char* name;
        const Operation& operation;
        bool atEnd;
        size_t element;  // 0 the MF, 1 3F50, 2 56A0
        int result;
    };
    const Case cases[] = {
        {"init, MF at the start", init, false, 0, 130},       {"change, MF at the start", change, false, 0, 130},
        {"change, 3F50 at the start", change, false, 1, 130}, {"change, 56A0 at the start", change, false, 2, 129},
        {"change, MF at the end", change, true, 0, 130},      {"change, 3F50 at the end", change, true, 1, 130},
        {"unblock, MF at the start", unblock, false, 0, 130},
    };
    const std::vector<std::string> statusSelects{"00A4000C023F00", "00A4010C023F50", "00A4020C0256A0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the status file is selected in an undisturbed run.
        std::vector<size_t> found;
        {
            auto rig = InProcess(c.operation.prepare);
            ASSERT_EQ(c.operation.run(rig->Object()), OK);
            const std::vector<std::string> wire = rig->Wire();
            for (size_t at = 0; at + statusSelects.size() <= wire.size(); ++at)
                if (std::equal(statusSelects.begin(), statusSelects.end(), wire.begin() + static_cast<long>(at)))
                    found.push_back(at);
        }
        ASSERT_GE(found.size(), 2u);
        const size_t command = (c.atEnd ? found.back() : found.front()) + c.element;
        auto rig = InProcess(c.operation.prepare);
        IsoCard& card = rig->card;
        card.InjectStatus(static_cast<int>(command) + 1, 0x6A82);
        EXPECT_EQ(c.operation.run(rig->Object()), c.result);
        card.ClearInjections();
        if (!c.atEnd) {
            for (int reference : PhysicalRefs())
                EXPECT_EQ(card.PinValue(reference), c.operation.before) << std::hex << reference;
            EXPECT_EQ(card.Records(kStatusFile).at(c.operation.status - 1).at(2), 0);
            continue;
        }
        for (int reference : PhysicalRefs())
            EXPECT_EQ(card.PinValue(reference), kNew) << std::hex << reference;
        EXPECT_EQ(card.Records(kStatusFile).at(c.operation.status - 1).at(2), 1);
        EXPECT_EQ(c.operation.run(rig->Object()), OK);
        EXPECT_EQ(card.Records(kStatusFile).at(c.operation.status - 1).at(2), 0);
        for (int reference : PhysicalRefs()) {
            EXPECT_EQ(card.PinValue(reference), kNew) << std::hex << reference;
            EXPECT_EQ(card.TriesLeft(reference), 3) << std::hex << reference;
        }
    }
}

// The Ingenico terminal's keypad: init (of the PUK too), change and
// unblock with the PINs typed there, through the terminal's own commands
// (80 24 / 80 2C 00 id 01 d) that the library polls while the user types;
// the notice with code 103 is up meanwhile. Nothing of the caller's PIN
// arguments is used, and 3.7 sends the commands without secure messaging.
// An initialisation marks the PIN initialised in the card's PIN file.
TEST_P(StarcosPinManagementTest, IngenicoTerminalTable) {
    m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings() + TransportSetting() +
                           "ProprietaryApduSleepTimeoutMs = 5\n");
    GetConfigCore()->Load();
    const CardAuthId further = CardAuthPin3;
    enum class Op { Init, Change, Unblock };
    struct Case {
        const char* what;
        Op op;
        CardAuthId id;
        std::vector<int> delivered;
        bool blocked;
        Bytes typedFirst;
        unsigned int outcome;  // what the terminal answers instead of the card
        int result;
        Bytes holds;  // afterwards, on every physical PIN of `id`
    };
    const Case cases[] = {
        {"init", Op::Init, CardAuthPin, {1}, false, kTransport, 0, OK, kNew},
        {"init further PIN", Op::Init, further, {3}, false, kTransport, 0, OK, kNew},
        // The PUK takes the terminal's path for its initialisation only.
        {"init PUK", Op::Init, CardAuthPuk, {2}, false, kTransport, 0, OK, kNew},
        {"change", Op::Change, CardAuthPin, {}, false, kPin, 0, OK, kNew},
        {"change further PIN", Op::Change, further, {}, false, kFurther, 0, OK, kNew},
        {"change, wrong old PIN", Op::Change, CardAuthPin, {}, false, kWrong, 0, ERR_CARD_AUTH_CODE_INVALID, kPin},
        {"change cancelled", Op::Change, CardAuthPin, {}, false, kPin, 0x6401, WARN_SPE_CANCELED_BY_USER, kPin},
        {"change timed out", Op::Change, CardAuthPin, {}, false, kPin, 0x6400, ERR_SCARD_FCE_FAILED, kPin},
        {"unblock", Op::Unblock, CardAuthPin, {}, true, kPuk, 0, OK, kNew},
        {"unblock cancelled", Op::Unblock, CardAuthPin, {}, true, kPuk, 0x6401, WARN_SPE_CANCELED_BY_USER, kPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> references =
            c.id == CardAuthPin && IsEsign() ? PhysicalRefs() : std::vector<int>{Reference(c.id)};
        ASSERT_NE(Fresh({}, c.delivered,
                        [&] {
                            if (c.blocked) {
                                for (int reference : references)
                                    Card().SetTries(reference, 0);
                            }
                        }),
                  nullptr);
        if (c.blocked && !IsEsign()) {
            // 3.0 and 3.5 keep the counters in their PIN file too.
            ASSERT_NE(Object().GetCardInfo(true), nullptr);
            Forget();
        }
        ByName();
        ASSERT_EQ(m_pair->pair.GetReaderType(), ReaderTypeIngenicoiHC600ClientSlot0);
        Card().EmulatePinTerminal(tolvane_testing::StarcosTerminalReferences(KindOf()), {c.typedFirst, kNew}, 2,
                                  c.outcome);
        RecordingNotice notice;
        const Bytes ignored = Text("0000");
        int result = -1;
        unsigned char ins = 0x24;
        switch (c.op) {
        case Op::Init:
            result = Init(c.id, ignored);
            break;
        case Op::Change:
            result = Change(c.id, ignored, ignored);
            break;
        case Op::Unblock:
            result = Unblock(c.id, ignored, ignored);
            ins = 0x2C;
            break;
        }
        EXPECT_EQ(result, c.result);
        // Start, poll, poll: the last one brings the card's answer.
        const Apdus terminal{apdu::Terminal(ins, c.id, 0x00), apdu::Terminal(ins, c.id, 0x01),
                             apdu::Terminal(ins, c.id, 0x01)};
        Apdus plain;
        for (const Bytes& command : Card().TerminalCommands())
            plain.push_back(HexOf(command));
        EXPECT_EQ(plain, terminal);
        // Sent in plain (CLA 80, not 8C under secure messaging), and no
        // command of the library carried a PIN.
        Apdus onTheWire;
        for (const std::string& command : Wire(Card()))
            if (command.substr(0, 2) == "80")
                onTheWire.push_back(command);
        EXPECT_EQ(onTheWire, terminal);
        EXPECT_TRUE(PinCommands().empty());
        EXPECT_EQ(notice.actions, (std::vector<int>{10}));
        EXPECT_EQ(notice.codes, (std::vector<unsigned short>{103}));
        EXPECT_EQ(notice.destroyed, 1);
        for (int reference : references)
            EXPECT_EQ(Card().PinValue(reference), c.holds) << std::hex << reference;
        if (c.result == OK) {
            for (int reference : references)
                EXPECT_EQ(Card().TriesLeft(reference), 3) << std::hex << reference;
            EXPECT_EQ(Info()->m_pinInfo.m_inUse[static_cast<int>(c.id) - 1], 1);
            if (c.op == Op::Init) {
                const auto number = static_cast<unsigned char>(c.id);
                EXPECT_EQ(InitialisedFlag(number), (Bytes{number, 0x01, 0x01}));
            }
        }
        if (c.result == ERR_CARD_AUTH_CODE_INVALID) {
            // The counter as the card tells it.
            EXPECT_EQ(Card().TriesLeft(references.front()), 2);
            EXPECT_EQ(Info()->m_pinInfo.m_tries[0], 2);
        }
    }
}

// With the core log at its most detailed, no PIN, PUK or transport PIN of
// these operations appears in it, in ASCII or hexadecimal.
TEST_P(StarcosPinManagementTest, NoSecretInTheLog) {
    Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogDebug);
    const CardAuthId id = IsEsign() ? CardAuthPin3 : CardAuthPin;
    const Bytes& current = IsEsign() ? kFurther : kPin;
    ASSERT_NE(Fresh({}, {static_cast<int>(id)}), nullptr);
    Init(id, kNew);
    Change(id, kWrong, current);
    Change(id, kNew, current);
    Unblock(id, kWrong, kNew);
    Unblock(id, kPuk, kNew);
    Reset(id, kPuk, nullptr);
    Object().DeactivateAuthCode(id);
    if (IsEsign()) {
        // The user PIN's eSign operations, failures included.
        ASSERT_NE(Fresh({}, {1}), nullptr);
        Init(CardAuthPin, kNew);
        Change(CardAuthPin, kWrong, kPin);
        Change(CardAuthPin, kNew, kPin);
        Unblock(CardAuthPin, kWrong, kNew);
        Unblock(CardAuthPin, kPuk, kNew);
    }
    const std::vector<std::string> lines = m_log.Messages();
    ASSERT_FALSE(lines.empty());
    for (const Bytes& secret : {kPin, kPuk, kFurther, kWrong, kNew, kTransport}) {
        for (const std::string& form : SecretForms(secret)) {
            for (const std::string& line : lines)
                EXPECT_EQ(line.find(form), std::string::npos) << line;
        }
    }
}

}  // namespace
