// The Starcos card classes over the software card in-process (no pcscd):
// what the cached card information spares, a card pulled at every command
// of a read, the T=0 transport of the Gemalto USB reader, the log lines of
// a read, and a card pulled between the synchronising logins of 3.5
// eSign; and the in-process PC/SC interface itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <functional>
#include <ostream>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "StarcosKinds.h"
#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Starcos30Card.h"
#include "QELCardloftCore/Starcos35Card.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/Starcos37Card.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/InProcessPcsc.h"
#include "tolvane_testing/cards/StarcosApdus.h"
#include "tolvane_testing/cards/StarcosInProcess.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::InProcessPcsc;
using tolvane_testing::IsoCard;
using tolvane_testing::StarcosInfo;
using tolvane_testing::StarcosInProcess;
using tolvane_testing::StarcosInProcessOptions;
using tolvane_testing::StarcosKind;
using Apdus = std::vector<std::string>;
namespace apdu = tolvane_testing::starcos_apdu;
using starcos_testing::Kind;
using starcos_testing::KindName;
using starcos_testing::kKinds;

// What the valid flags of the card information say.
struct Parts {
    bool pin;
    bool client;
    bool fs;
};

// Which PIN parts the probe's PIN readers mark read: the PIN information,
// and on the eSign kinds the PIN operation status and the PIN policy.
struct Marks {
    bool pin = true;
    bool status = true;
    bool policy = true;
};

// A card class whose PIN readers mark their parts read as `Marks` says,
// standing in for the PIN operations that read the PIN files; it shows its
// valid flags.
template <class C>
class Probe : public C {
public:
    Probe(ReaderCardPair* pair, std::unique_ptr<typename C::CommandLayer> wsc, Marks marks)
        : C(pair, std::move(wsc)), m_marks(marks) {}
    Parts Flags() const { return {this->m_pinInfoValid != 0, this->m_clientInfoValid != 0, this->m_fsInfoValid != 0}; }

protected:
    int readCardPinInfo() override {
        this->m_pinInfoValid = m_marks.pin;
        return OK;
    }

    Marks m_marks;
};

template <class C>
class EsignProbe final : public Probe<C> {
public:
    using Probe<C>::Probe;

protected:
    int readCardPinInfo() override {
        this->m_pinInfoValid = this->m_marks.pin;
        // 3.7 reads its policy later in the read, and only when it is
        // missing: marked here as well.
        this->m_pinPolicyValid = this->m_marks.policy;
        return OK;
    }
    int readCardPinOperationStatus() override {
        this->m_pinOperationStatusValid = this->m_marks.status;
        return OK;
    }
    int readCardPinPolicy() override {
        this->m_pinPolicyValid = this->m_marks.policy;
        return OK;
    }
};

// A software card and a probe object of the kind on one in-process reader.
class Fixture {
public:
    explicit Fixture(StarcosKind kind, const StarcosInProcessOptions& options = {}, Marks marks = {})
        : rig(kind, options) {
        switch (kind) {
        case StarcosKind::Starcos30:
            Make<Probe<Starcos30Card>, Starcos30Card>(CardTypeStarcos30, options, marks);
            break;
        case StarcosKind::Starcos35:
            Make<Probe<Starcos35Card>, Starcos35Card>(CardTypeStarcos35, options, marks);
            break;
        case StarcosKind::Starcos35eSign:
            Make<EsignProbe<Starcos35eSignCard>, Starcos35eSignCard>(CardTypeStarcos35eSign, options, marks);
            break;
        case StarcosKind::Starcos37:
            Make<EsignProbe<Starcos37Card>, Starcos37Card>(CardTypeStarcos37, options, marks);
            break;
        }
    }

    StarcosInProcess rig;
    Card* card = nullptr;
    std::function<Parts()> flags;

private:
    template <class P, class C>
    void Make(CardType type, const StarcosInProcessOptions& options, Marks marks) {
        auto layer = std::make_unique<typename C::CommandLayer>(
            std::make_unique<CardConnectionManagerReaderName>(options.reader.c_str(), &rig.pcsc),
            options.extendedLengths, &rig.pcsc);
        auto owned = std::make_unique<P>(&rig.Pair(), std::move(layer), marks);
        P* typed = owned.get();
        card = typed;
        flags = [typed] { return typed->Flags(); };
        rig.Pair().SetCard(std::move(owned), type);
    }
};

std::string ClassOf(const Kind& kind) {
    return std::string(kind.name) + "Card";
}

// A record of the core log: "date time | level | application | pid-tid | text".
struct LogLine {
    std::string level;
    std::string text;
};
std::vector<LogLine> Parsed(const CoreLogCapture& log) {
    std::vector<LogLine> parsed;
    for (const std::string& line : log.Lines()) {
        std::vector<std::string> fields;
        size_t at = 0;
        for (int bar = 0; bar < 4; ++bar) {
            const size_t next = line.find(" | ", at);
            if (next == std::string::npos)
                break;
            fields.push_back(line.substr(at, next - at));
            at = next + 3;
        }
        if (fields.size() == 4) {
            std::string level = fields[1];
            level.erase(level.find_last_not_of(' ') + 1);
            parsed.push_back({level, line.substr(at)});
        }
    }
    return parsed;
}

// "00A4..." as "00 A4 ...".
std::string Spaced(const std::string& hex) {
    std::string spaced;
    for (size_t i = 0; i < hex.size(); i += 2)
        spaced += (i == 0 ? "" : " ") + hex.substr(i, 2);
    return spaced;
}

class StarcosInProcessTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { GetConfigCore()->Load(); }
    void TearDown() override { GetConfigCore()->Load(); }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
};

INSTANTIATE_TEST_SUITE_P(Kinds, StarcosInProcessTest, ::testing::ValuesIn(kKinds), KindName);

TEST_P(StarcosInProcessTest, CompleteCardInformationIsServedWithoutTheCard) {
    Fixture f(GetParam().kind);
    const CardInfo* first = f.card->GetCardInfo(false);
    ASSERT_NE(first, nullptr);
    const Parts read = f.flags();
    ASSERT_TRUE(read.pin && read.client && read.fs);

    // Everything cached: no connect, no command.
    f.rig.card.ClearLog();
    f.rig.pcsc.ClearLog();
    EXPECT_EQ(f.card->GetCardInfo(false), first);
    EXPECT_TRUE(f.rig.Wire().empty());
    EXPECT_TRUE(f.rig.pcsc.OfferedProtocols().empty());
    // Not even with the card gone.
    f.rig.Remove();
    EXPECT_EQ(f.card->GetCardInfo(false), first);
    f.rig.Insert();

    // A part missing makes the information incomplete: each request reads.
    struct Missing {
        const char* part;
        Marks marks;
        bool esignOnly;
    };
    const Missing missing[] = {
        {"PIN information", {false, true, true}, false},
        {"PIN operation status", {true, false, true}, true},
        {"PIN policy", {true, true, false}, true},
    };
    const bool esign = GetParam().kind == StarcosKind::Starcos35eSign || GetParam().kind == StarcosKind::Starcos37;
    for (const Missing& m : missing) {
        if (m.esignOnly && !esign)
            continue;
        SCOPED_TRACE(m.part);
        Fixture partial(GetParam().kind, {}, m.marks);
        ASSERT_NE(partial.card->GetCardInfo(false), nullptr);
        partial.rig.card.ClearLog();
        ASSERT_NE(partial.card->GetCardInfo(false), nullptr);
        EXPECT_FALSE(partial.rig.Wire().empty());
    }

    // A reload reads again; so does a plain request after an invalidation.
    for (bool reload : {true, false}) {
        SCOPED_TRACE(reload ? "reload" : "after InvalidateCardData");
        if (!reload)
            f.card->InvalidateCardData();
        f.rig.card.ClearLog();
        ASSERT_NE(f.card->GetCardInfo(reload), nullptr);
        const Apdus wire = f.rig.Wire();
        EXPECT_NE(std::find(wire.begin(), wire.end(), apdu::SelectEf(0x5600)), wire.end());
        EXPECT_EQ(f.rig.pcsc.OpenHandles(), 0);
    }
}

// Only the first Open connects and only the last Close disconnects; an
// object destroyed while opened three times disconnects once.
TEST_P(StarcosInProcessTest, NestedOpensShareOneConnection) {
    Fixture f(GetParam().kind);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(f.card->Open(), OK);
    EXPECT_EQ(f.rig.pcsc.OfferedProtocols().size(), 1u);
    EXPECT_EQ(f.rig.pcsc.OpenHandles(), 1);
    f.card->Close();
    f.card->Close();
    EXPECT_TRUE(f.card->IsOpened());
    EXPECT_EQ(f.rig.pcsc.Disconnects(), 0);
    f.card->Close();
    EXPECT_FALSE(f.card->IsOpened());
    EXPECT_EQ(f.rig.pcsc.Disconnects(), 1);
    f.card->Close();  // below 1: nothing
    EXPECT_EQ(f.rig.pcsc.Disconnects(), 1);

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(f.card->Open(), OK);
    EXPECT_EQ(f.rig.pcsc.OfferedProtocols().size(), 2u);
    f.rig.Pair().SetCard(nullptr, GetParam().type);
    EXPECT_EQ(f.rig.pcsc.Disconnects(), 2);
    EXPECT_EQ(f.rig.pcsc.OpenHandles(), 0);
}

TEST_P(StarcosInProcessTest, ReadCardInfoSendsTheTranscribedCommands) {
    const StarcosKind kind = GetParam().kind;
    Fixture f(kind);
    ASSERT_NE(f.card->GetCardInfo(true), nullptr);
    EXPECT_EQ(f.rig.Wire(), apdu::ReadCardInfo(kind, false));
    // Read again with the information cached: the card number is checked.
    f.rig.card.ClearLog();
    ASSERT_NE(f.card->GetCardInfo(true), nullptr);
    EXPECT_EQ(f.rig.Wire(), apdu::ReadCardInfo(kind, true));
}

// A card that runs T=0 only: every kind connects with T=0, and a READ
// RECORD with Le 00 that the card answers 6Cxx is sent again with the
// record's length (ISO/IEC 7816-3 12.2.2).
TEST_P(StarcosInProcessTest, CardInformationOverT0) {
    StarcosInProcessOptions options;
    options.cardProtocols = InProcessPcsc::kT0;
    options.extendedLengths = false;
    Fixture f(GetParam().kind, options);
    const CardInfo* info = f.card->GetCardInfo(true);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->m_cardNumber, StarcosInfo{}.cardNumber.c_str());
    EXPECT_STREQ(info->m_clientInfo[0], "Client");
    EXPECT_STREQ(info->m_clientInfo[2], "Three");
    for (unsigned int protocol : f.rig.pcsc.TransmitProtocols())
        EXPECT_EQ(protocol, InProcessPcsc::kT0);
    const Apdus wire = f.rig.Wire();
    // Client record 1 holds 80 06 "Client"; FS-info record 4 the 32-digit
    // number: 8 and 34 bytes.
    for (const auto& [first, again] : {std::pair<std::string, std::string>{apdu::ReadRecord(1), "00B2010408"},
                                       std::pair<std::string, std::string>{apdu::ReadRecord(4), "00B2040422"}}) {
        const auto found = std::find(wire.begin(), wire.end(), first);
        ASSERT_NE(found, wire.end()) << first;
        ASSERT_NE(found + 1, wire.end());
        EXPECT_EQ(*(found + 1), again);
    }
}

TEST_P(StarcosInProcessTest, CardPulledAtEveryCommandOfARead) {
    const std::string cls = ClassOf(GetParam());
    Fixture f(GetParam().kind);
    // The commands of a first read (nothing cached) and of a reload (the
    // card type and number checked first).
    struct Scenario {
        const char* name;
        bool cachedBefore;
    };
    for (const Scenario& scenario : {Scenario{"first read", false}, Scenario{"reload", true}}) {
        SCOPED_TRACE(scenario.name);
        const auto prepare = [&] {
            f.card->InvalidateCardData();
            if (scenario.cachedBefore) {
                ASSERT_NE(f.card->GetCardInfo(true), nullptr);
            }
            f.rig.card.ClearLog();
        };
        prepare();
        ASSERT_NE(f.card->GetCardInfo(true), nullptr);
        const Apdus complete = f.rig.Wire();
        ASSERT_GE(complete.size(), 5u);
        // The last command of each information file's reading (1-based): its
        // part is read once that command was answered.
        const auto lastOf = [&complete](const std::string& select, size_t records) -> size_t {
            const auto found = std::find(complete.begin(), complete.end(), select);
            return found == complete.end() ? 0 : static_cast<size_t>(found - complete.begin()) + 1 + records;
        };
        const size_t clientDone = lastOf(apdu::SelectEf(0x5610), 3);
        const size_t fsDone = lastOf(apdu::SelectEf(0x5600), 7);
        if (!scenario.cachedBefore) {
            ASSERT_GT(clientDone, 0u);
            ASSERT_GT(fsDone, clientDone);
        }
        for (size_t n = 1; n <= complete.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << "pulled at command " << n << " " << complete[n - 1]);
            prepare();
            const size_t linesBefore = Parsed(m_log).size();
            f.rig.card.InjectRemoval(static_cast<int>(n));
            EXPECT_EQ(f.card->GetCardInfo(true), nullptr);
            EXPECT_FALSE(f.rig.pcsc.HasCard(f.rig.ReaderName()));
            EXPECT_FALSE(f.card->IsOpened());
            EXPECT_EQ(f.rig.pcsc.OpenHandles(), 0);
            EXPECT_EQ(f.rig.Wire().size(), n);  // nothing sent to an empty reader
            if (!scenario.cachedBefore) {
                const Parts parts = f.flags();
                EXPECT_EQ(parts.client, n > clientDone);
                EXPECT_EQ(parts.fs, n > fsDone);
            }
            // The read's entry line at Info, its exit at Error with the code;
            // no command or answer bytes in the log.
            const std::vector<LogLine> lines = Parsed(m_log);
            int entries = 0;
            int exits = 0;
            for (size_t i = linesBefore; i < lines.size(); ++i) {
                const LogLine& line = lines[i];
                if (line.text == cls + "::ReadCardInfo()") {
                    ++entries;
                    EXPECT_EQ(line.level, "Info");
                } else if (line.text.rfind(cls + "::ReadCardInfo() => ", 0) == 0) {
                    ++exits;
                    EXPECT_EQ(line.level, "Error") << line.text;
                    EXPECT_GE(std::stoi(line.text.substr(line.text.rfind(' ') + 1)), 100) << line.text;
                }
                for (const std::string& command : complete) {
                    EXPECT_EQ(line.text.find(command), std::string::npos) << line.text;
                    EXPECT_EQ(line.text.find(Spaced(command)), std::string::npos) << line.text;
                }
                EXPECT_EQ(line.text.find(StarcosInfo{}.cardNumber), std::string::npos) << line.text;
            }
            EXPECT_EQ(entries, 1);
            EXPECT_EQ(exits, 1);

            // Inserted again, the card is read as before.
            f.rig.card.ClearInjections();
            f.rig.Insert();
            const CardInfo* again = f.card->GetCardInfo(false);
            ASSERT_NE(again, nullptr);
            EXPECT_STREQ(again->m_cardNumber, StarcosInfo{}.cardNumber.c_str());
        }
    }
}

TEST_P(StarcosInProcessTest, ASuccessfulReadLogsAtInfo) {
    const std::string cls = ClassOf(GetParam());
    Fixture f(GetParam().kind);
    ASSERT_NE(f.card->GetCardInfo(true), nullptr);
    const std::vector<LogLine> lines = Parsed(m_log);
    const std::vector<std::string> expected{
        cls + "::ReadCardInfo()",   cls + "::readCardClientInfo()",  cls + "::readCardClientInfo() => 0",
        cls + "::readCardFsInfo()", cls + "::readCardFsInfo() => 0", cls + "::ReadCardInfo() => 0"};
    for (const std::string& text : expected) {
        SCOPED_TRACE(text);
        const auto found =
            std::find_if(lines.begin(), lines.end(), [&text](const LogLine& line) { return line.text == text; });
        ASSERT_NE(found, lines.end());
        EXPECT_EQ(found->level, "Info");
    }
    for (const LogLine& line : lines)
        EXPECT_NE(line.level, "Error") << line.text;
}

TEST_P(StarcosInProcessTest, AStatusWordAtEveryCommandOfAReadFailsItAtItsLevel) {
    const std::string cls = ClassOf(GetParam());
    Fixture f(GetParam().kind);
    ASSERT_NE(f.card->GetCardInfo(true), nullptr);
    f.card->InvalidateCardData();
    f.rig.card.ClearLog();
    ASSERT_NE(f.card->GetCardInfo(true), nullptr);
    const size_t count = f.rig.Wire().size();
    for (size_t n = 1; n <= count; ++n) {
        SCOPED_TRACE(::testing::Message() << "6A82 at command " << n);
        f.card->InvalidateCardData();
        const size_t linesBefore = Parsed(m_log).size();
        f.rig.card.ClearInjections();
        f.rig.card.InjectStatus(static_cast<int>(n), 0x6A82);
        EXPECT_EQ(f.card->GetCardInfo(true), nullptr);
        EXPECT_TRUE(f.rig.pcsc.HasCard(f.rig.ReaderName()));
        const std::vector<LogLine> lines = Parsed(m_log);
        int exits = 0;
        for (size_t i = linesBefore; i < lines.size(); ++i) {
            if (lines[i].text.rfind(cls + "::ReadCardInfo() => ", 0) != 0)
                continue;
            ++exits;
            const int code = std::stoi(lines[i].text.substr(lines[i].text.rfind(' ') + 1));
            EXPECT_NE(code, 0);
            EXPECT_EQ(lines[i].level, code < 100 ? "Warning" : "Error") << lines[i].text;
        }
        EXPECT_EQ(exits, 1);
    }
    f.rig.card.ClearInjections();
    EXPECT_NE(f.card->GetCardInfo(false), nullptr);
}

// The PIN policy of a Starcos 3.7 card in a PIN-pad reader, as the card
// classes read it from the card: a record with bit 0 of its value byte 2
// (character classes) and a value byte 4 of 2 or more switches the reader's
// secure PIN entry off at the pair's first GetCardInfo; value byte 3 (the
// classes a PIN may use) plays no part.
TEST(StarcosInProcessPinPolicy, ValueByteFourSwitchesSecurePinEntryOff) {
    const Bytes plain{6, 8, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
    const struct {
        const char* name;
        Bytes pin;
        Bytes puk;
        int state;  // 1 kept, 2 switched off
    } cases[] = {
        {"PIN record asks for two classes", {6, 8, 0x01, 0x1F, 0x02, 0x00, 0x00, 0x00}, plain, 2},
        {"PUK record asks for three classes", plain, {8, 8, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00}, 2},
        {"one class of five allowed", {6, 8, 0x01, 0x1F, 0x01, 0x00, 0x00, 0x00}, plain, 1},
        {"value byte 3 alone", {6, 8, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, plain, 1},
        {"classes switched off", {6, 8, 0x00, 0x1F, 0x04, 0x00, 0x00, 0x00}, plain, 1},
    };
    SettingsFolders settings;
    settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
    GetConfigCore()->Load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarcosInProcessOptions options;
        options.readerType = ReaderTypeScmSPRx32;
        StarcosInProcess rig(StarcosKind::Starcos37, options);
        cardloft_testing::EnableDeviceAuth(rig.card, "");
        tolvane_testing::StarcosPinFiles files;
        files.pinPolicy = c.pin;
        files.pukPolicy = c.puk;
        tolvane_testing::PersonaliseStarcosPins(rig.card, StarcosKind::Starcos37, files);
        rig.Pair().GetReader()->SetSpeEnabled(true);
        const CardInfo* info = rig.Pair().GetCardInfo(false);
        ASSERT_NE(info, nullptr);
        ASSERT_TRUE(info->m_pinPolicyValid);
        EXPECT_EQ(rig.Pair().GetSpeState(), c.state);
        EXPECT_EQ(rig.Pair().GetReader()->GetSpeEnabled(), c.state == 1);
    }
    GetConfigCore()->Load();
}

// Starcos 3.0 in a reader named as Gemalto's USB reader: with the switch on
// only T=0 is offered, and case-4 commands go without Le, their answer
// fetched with GET RESPONSE (ISO/IEC 7816-3 12.2.3).
TEST(StarcosInProcessProtocols, GemaltoUsbReaderRunsT0WithGetResponse) {
    CoreLogCapture log;
    SettingsFolders settings;
    struct Case {
        const char* reader;
        const char* setting;
        unsigned int offered;
        unsigned int used;
    };
    const Case cases[] = {
        {"GEMALTO USB Smart Card Reader 0", "1", InProcessPcsc::kT0, InProcessPcsc::kT0},
        {"GEMALTO USB Smart Card Reader 0", "0", InProcessPcsc::kT0 | InProcessPcsc::kT1, InProcessPcsc::kT1},
        {"Other Reader 0", "1", InProcessPcsc::kT0 | InProcessPcsc::kT1, InProcessPcsc::kT1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.reader << " GEMALTO_USB_T0=" << c.setting);
        settings.WriteSystem(std::string("[Core]\nGEMALTO_USB_T0 = ") + c.setting + "\n");
        GetConfigCore()->Load();
        StarcosInProcessOptions options;
        options.reader = c.reader;
        options.extendedLengths = false;
        StarcosInProcess rig(StarcosKind::Starcos30, options);
        const CardInfo* info = rig.Object().GetCardInfo(true);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->m_cardNumber, StarcosInfo{}.cardNumber.c_str());
        EXPECT_EQ(rig.pcsc.OfferedProtocols(), std::vector<unsigned int>{c.offered});
        for (unsigned int protocol : rig.pcsc.TransmitProtocols())
            EXPECT_EQ(protocol, c.used);
        // The free-space SELECT of the MF asks for its FCP: case 4.
        const Apdus wire = rig.Wire();
        ASSERT_GE(wire.size(), 2u);
        if (c.used == InProcessPcsc::kT0) {
            EXPECT_EQ(wire[0], "00A40004023F00");
            EXPECT_EQ(wire[1].substr(0, 8), "00C00000");
        } else {
            EXPECT_EQ(wire[0], apdu::SelectMfWithFcp());
            for (const std::string& command : wire)
                EXPECT_NE(command.substr(0, 4), "00C0") << command;
        }
    }
    GetConfigCore()->Load();
}

// A connect that fails leaves the counter at 0 and the PC/SC code as the
// pair's last card error: an empty reader, and a T=1-only card in a
// Gemalto USB reader that offers T=0 alone.
TEST(StarcosInProcessProtocols, FailedConnectKeepsThePcscCode) {
    SettingsFolders settings;
    settings.WriteSystem("[Core]\nGEMALTO_USB_T0 = 1\n");
    GetConfigCore()->Load();
    struct Case {
        const char* what;
        const char* reader;
        bool inserted;
        unsigned int cardProtocols;
        int pcscCode;
    };
    const Case cases[] = {
        {"no card", "Tolvane In-Process Reader 0", false, InProcessPcsc::kT0 | InProcessPcsc::kT1,
         static_cast<int>(0x8010000Cu)},
        {"T=1 card, T=0 offered", "GEMALTO USB Smart Card Reader 0", true, InProcessPcsc::kT1,
         static_cast<int>(0x8010000Fu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreLogCapture log;
        StarcosInProcessOptions options;
        options.reader = c.reader;
        options.cardProtocols = c.cardProtocols;
        StarcosInProcess rig(StarcosKind::Starcos30, options);
        if (!c.inserted)
            rig.Remove();
        EXPECT_EQ(rig.Object().Open(), ERR_SCARD_FCE_FAILED);
        EXPECT_FALSE(rig.Object().IsOpened());
        EXPECT_EQ(rig.Pair().GetLastSCardError(), c.pcscCode);
        EXPECT_EQ(rig.Object().GetCardInfo(false), nullptr);
        EXPECT_TRUE(rig.Wire().empty());
        EXPECT_EQ(log.Count("Starcos30Card::Open() => 102, prot=0, openCounter=0"), 2u);
        EXPECT_EQ(rig.pcsc.OpenHandles(), 0);
        rig.Object().Close();
        EXPECT_EQ(log.Count("Starcos30Card::Close(), openCounter=0"), 1u);
    }
    GetConfigCore()->Load();
}

// 3.5 eSign keeps its three physical PINs in step: after a right PIN, every
// other physical PIN whose counter is below the maximum is verified with
// the same PIN. The card pulled at a command of those inner logins: the
// login keeps its own result, the cache holds what the card answered
// before the pull, and the card back in its reader is asked again. The
// software card judges: a pulled command is never processed, so its
// counters are the ones it last reported.
TEST(StarcosInProcessEsignPins, CardPulledBetweenTheSynchronisingLogins) {
    SettingsFolders settings;
    GetConfigCore()->Load();
    CoreLogCapture log;
    const tolvane_testing::StarcosReferences refs = tolvane_testing::StarcosPinReferences(StarcosKind::Starcos35eSign);
    // The physical PINs in the order of the card information's extended
    // status (blocked flags at 0-2, counters at 3-5).
    const int references[3] = {refs.pin, refs.esign1, refs.esign2};
    const Bytes pin = tolvane_testing::StarcosPins{}.pin;
    const auto onCard = [&references](const IsoCard& card) {
        std::vector<int> tries;
        for (int reference : references)
            tries.push_back(card.TriesLeft(reference));
        return tries;
    };
    const auto cached = [](const CardInfo& info) {
        return std::vector<int>{info.m_pinStatusEx[3], info.m_pinStatusEx[4], info.m_pinStatusEx[5]};
    };
    // The cache against the card: the physical counters and blocked flags,
    // the logical PIN at the lowest of them.
    const auto expectCacheOf = [&](const CardInfo& info, const IsoCard& card) {
        const std::vector<int> tries = onCard(card);
        EXPECT_EQ(cached(info), tries);
        for (int physical = 0; physical < 3; ++physical)
            EXPECT_EQ(info.m_pinStatusEx[physical], tries[physical] == 0 ? 1 : 0) << physical;
        const int lowest = *std::min_element(tries.begin(), tries.end());
        EXPECT_EQ(info.m_pinInfo.m_tries[0], lowest);
        EXPECT_EQ(info.m_pinInfo.m_blocked[0], lowest == 0 ? 1 : 0);
    };
    // VERIFY of `reference` (ISO/IEC 7816-4 11.5.6); without data it asks
    // for the counter alone.
    const auto verifyOf = [](int reference) {
        char text[16];
        std::snprintf(text, sizeof text, "002000%02X", reference);
        return std::string(text);
    };
    const auto withPin = [](const std::string& command) {
        return command.size() > 8 && command.compare(0, 6, "002000") == 0;
    };

    struct Case {
        const char* what;
        CardAuthId id;
        int physical;      // the login's own physical PIN
        int before[3];     // the physical counters when the login starts
        int meanwhile[3];  // set while the card is out of its reader
    };
    const Case cases[] = {
        {"user PIN, eSign PINs at 2 and 1", CardAuthPin, 0, {3, 2, 1}, {1, 2, 3}},
        {"eSign PIN 1 at 2, the others at 1 and 2", CardAuthEsignPin1, 1, {1, 2, 2}, {2, 3, 1}},
        {"eSign PIN 2, the others at 2 and 1", CardAuthEsignPin2, 2, {2, 1, 3}, {3, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh card with the case's counters, opened, its information
        // read and its command log cleared.
        const auto prepare = [&] {
            auto rig = std::make_unique<StarcosInProcess>(StarcosKind::Starcos35eSign);
            for (int i = 0; i < 3; ++i)
                rig->card.SetTries(references[i], c.before[i]);
            EXPECT_EQ(rig->Object().Open(), OK);
            EXPECT_NE(rig->Object().GetCardInfo(true), nullptr);
            rig->card.ClearLog();
            return rig;
        };
        const auto login = [&](StarcosInProcess& rig) {
            return rig.Object().Login(c.id, pin.data(), static_cast<unsigned int>(pin.size()), false);
        };

        // Undisturbed, the login and its two inner ones: every counter
        // full, in the cache as on the card.
        Apdus complete;
        size_t own = 0;  // the login's own VERIFY (1-based)
        {
            auto rig = prepare();
            ASSERT_EQ(login(*rig), OK);
            EXPECT_EQ(onCard(rig->card), (std::vector<int>{3, 3, 3}));
            expectCacheOf(*rig->Object().GetCardInfo(false), rig->card);
            complete = rig->Wire();
            std::vector<int> verified;
            for (size_t i = 0; i < complete.size(); ++i) {
                if (!withPin(complete[i]))
                    continue;
                verified.push_back(std::stoi(complete[i].substr(6, 2), nullptr, 16));
                if (own == 0)
                    own = i + 1;
            }
            ASSERT_EQ(verified.size(), 3u);
            EXPECT_EQ(verified[0], references[c.physical]);
            std::sort(verified.begin(), verified.end());
            std::vector<int> all(references, references + 3);
            std::sort(all.begin(), all.end());
            EXPECT_EQ(verified, all);
        }

        // Pulled at every command after the login's own VERIFY: the inner
        // logins' SELECTs and both inner VERIFYs.
        size_t innerVerifies = 0;
        for (size_t n = own + 1; n <= complete.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << "pulled at command " << n << " " << complete[n - 1]);
            if (withPin(complete[n - 1]))
                ++innerVerifies;
            auto rig = prepare();
            const CardInfo* info = rig->Object().GetCardInfo(false);
            ASSERT_NE(info, nullptr);
            rig->card.InjectRemoval(static_cast<int>(n));
            EXPECT_EQ(login(*rig), OK);
            EXPECT_TRUE(rig->card.Pulled());
            EXPECT_FALSE(rig->pcsc.HasCard(rig->ReaderName()));
            EXPECT_EQ(rig->Wire().size(), n);  // nothing sent to an empty reader
            EXPECT_EQ(rig->Object().GetCardInfo(false), info);
            expectCacheOf(*info, rig->card);
            const std::vector<int> previous = cached(*info);

            // Back in the reader with other counters (used elsewhere
            // meanwhile): a new connection reads them from the card.
            rig->card.ClearInjections();
            for (int i = 0; i < 3; ++i)
                rig->card.SetTries(references[i], c.meanwhile[i]);
            rig->Insert();
            // The connection to the pulled card stays stale: a read fails
            // with 102 before a command reaches the card, the cache kept.
            rig->card.ClearLog();
            EXPECT_TRUE(rig->Object().IsOpened());
            EXPECT_EQ(rig->ReadCardInfo(), ERR_SCARD_FCE_FAILED);
            EXPECT_TRUE(rig->Wire().empty());
            EXPECT_EQ(cached(*info), previous);
            rig->Object().Close();
            ASSERT_EQ(rig->Object().Open(), OK);
            rig->card.ClearLog();
            EXPECT_EQ(rig->ReadCardInfo(), OK);
            EXPECT_EQ(onCard(rig->card), std::vector<int>(c.meanwhile, c.meanwhile + 3));
            expectCacheOf(*info, rig->card);
            const Apdus again = rig->Wire();
            for (int reference : references)
                EXPECT_EQ(std::count(again.begin(), again.end(), verifyOf(reference)), 1) << reference;
            rig->Object().Close();
        }
        EXPECT_EQ(innerVerifies, 2u);
    }
    GetConfigCore()->Load();
}

// The in-process interface keeps the PC/SC rules the card core relies on.
TEST(InProcessPcsc, ConnectNegotiatesAndRemovalMakesHandlesStale) {
    InProcessPcsc pcsc;
    IsoCard card(IsoCard::T1, false);
    card.Answer({0x00, 0x01}, {0x90, 0x00});
    pcsc.AddReader("R");
    int context = 0;
    ASSERT_EQ(pcsc.SCardEstablishContext(0, nullptr, nullptr, &context), 0);
    int handle = 0;
    unsigned int active = 0;
    EXPECT_EQ(pcsc.SCardConnect(context, "R", 2, 3, &handle, &active), static_cast<int>(0x8010000Cu));  // no card
    EXPECT_EQ(pcsc.SCardConnect(context, "X", 2, 3, &handle, &active), Pcsc::UnknownReader);
    struct Case {
        unsigned int runs;
        unsigned int offered;
        int result;
        unsigned int active;
    };
    const Case cases[] = {
        {3, 3, 0, 2},
        {3, 1, 0, 1},
        {1, 3, 0, 1},
        {2, 1, static_cast<int>(0x8010000Fu), 0},
        {1, 2, static_cast<int>(0x8010000Fu), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "runs " << c.runs << " offered " << c.offered);
        pcsc.Insert("R", card, c.runs);
        active = 0;
        EXPECT_EQ(pcsc.SCardConnect(context, "R", 2, c.offered, &handle, &active), c.result);
        EXPECT_EQ(active, c.active);
        if (c.result == 0) {
            EXPECT_EQ(pcsc.SCardDisconnect(handle, Pcsc::LeaveCard), 0);
        }
    }

    // Reader states: present with the ATR and a changed event count.
    pcsc.Insert("R", card, 3);
    SCARD_READERSTATE state{};
    state.szReader = "R";
    ASSERT_EQ(pcsc.SCardGetStatusChange(context, 0, &state, 1), 0);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(Bytes(state.rgbAtr, state.rgbAtr + state.cbAtr), card.Atr());
    state.dwCurrentState = state.dwEventState;
    EXPECT_EQ(pcsc.SCardGetStatusChange(context, 0, &state, 1), Pcsc::Timeout);

    // A status word at the second command, a removal at the third.
    ASSERT_EQ(pcsc.SCardConnect(context, "R", 2, 3, &handle, &active), 0);
    const SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    const unsigned char command[] = {0x00, 0x01, 0x00, 0x00};
    unsigned char answer[8];
    card.InjectStatus(2, 0x6F00);
    card.InjectRemoval(3);
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        unsigned int length = sizeof answer;
        const int rv = pcsc.SCardTransmit(handle, &pci, command, sizeof command, nullptr, answer, &length);
        answers.push_back(rv == 0 ? tolvane_testing::HexUpper(answer, length) : std::to_string(rv));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"9000", "6F00", std::to_string(Pcsc::RemovedCard)}));
    EXPECT_TRUE(card.Pulled());
    EXPECT_FALSE(pcsc.HasCard("R"));
    ASSERT_EQ(pcsc.SCardGetStatusChange(context, 0, &state, 1), 0);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_EMPTY);
    EXPECT_NE(state.dwEventState >> 16, state.dwCurrentState >> 16);
    unsigned int length = sizeof answer;
    EXPECT_EQ(pcsc.SCardTransmit(handle, &pci, command, sizeof command, nullptr, answer, &length), Pcsc::RemovedCard);
    // Back in the reader the old handle stays stale; a new one works.
    card.ClearInjections();
    pcsc.Insert("R", card, 3);
    EXPECT_FALSE(card.Pulled());
    EXPECT_EQ(pcsc.SCardBeginTransaction(handle), Pcsc::RemovedCard);
    EXPECT_EQ(pcsc.SCardDisconnect(handle, Pcsc::LeaveCard), 0);
    ASSERT_EQ(pcsc.SCardConnect(context, "R", 2, 3, &handle, &active), 0);
    EXPECT_EQ(SCardUtils::GetReaderNameFromHandle(context, handle, &pcsc), "R");
    EXPECT_EQ(pcsc.SCardReleaseContext(context), 0);
    EXPECT_EQ(pcsc.OpenHandles(), 0);
}

// What a reader watcher needs: a wait without time limit ends when a card
// comes or when the context is cancelled; readers are listed as pcsc-lite
// lists them (a double-NUL-terminated list, allocated on request).
TEST(InProcessPcsc, WaitsEndOnInsertionAndCancelAndReadersAreListed) {
    InProcessPcsc pcsc;
    IsoCard card(IsoCard::T1, false);
    pcsc.AddReader("First");
    pcsc.AddReader("Second");
    int context = 0;
    ASSERT_EQ(pcsc.SCardEstablishContext(0, nullptr, nullptr, &context), 0);

    char* list = nullptr;
    unsigned int length = Pcsc::AutoAllocate;
    ASSERT_EQ(pcsc.SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &length), 0);
    EXPECT_EQ(std::string(list, length), std::string("First\0Second\0\0", 14));
    EXPECT_EQ(pcsc.SCardFreeMemory(context, list), 0);
    unsigned int needed = 0;
    ASSERT_EQ(pcsc.SCardListReaders(context, nullptr, nullptr, &needed), 0);
    EXPECT_EQ(needed, 14u);
    char shortBuffer[4];
    length = sizeof shortBuffer;
    EXPECT_EQ(pcsc.SCardListReaders(context, nullptr, shortBuffer, &length), Pcsc::InsufficientBuffer);

    SCARD_READERSTATE state{};
    state.szReader = "Second";
    ASSERT_EQ(pcsc.SCardGetStatusChange(context, 0, &state, 1), 0);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_EMPTY);
    state.dwCurrentState = state.dwEventState;
    std::thread inserter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pcsc.Insert("Second", card);
    });
    EXPECT_EQ(pcsc.SCardGetStatusChange(context, Pcsc::Infinite, &state, 1), 0);
    inserter.join();
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_CHANGED);

    state.dwCurrentState = state.dwEventState;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pcsc.SCardCancel(context);
    });
    EXPECT_EQ(pcsc.SCardGetStatusChange(context, Pcsc::Infinite, &state, 1), Pcsc::Cancelled);
    canceller.join();
    EXPECT_EQ(pcsc.SCardReleaseContext(context), 0);
}

}  // namespace
