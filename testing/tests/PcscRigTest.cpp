// The private pcscd with a software card behind vpcd and the rig's PIN-pad
// reader, checked with clients we did not write: scriptor and pyscard.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <algorithm>
#include <thread>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/pcscd/PinPadReader.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace tolvane_testing;

// Static initialisers of one source file run in definition order, so this comes before kChild, in
// the child process of RunChild too.
const bool kNeeds = RequireBeforeTests(PcscNeeds());

constexpr unsigned short kPort = 0x9C61;
const VpcdReader kReader{"Tolvane Rig", kPort};
// The PIN-pad reader's card: VERIFY of reference 81 takes "123456".
constexpr unsigned short kPadPort = 0x9C65;
const Bytes kPadAtr{0x3B, 0x02, 0x14, 0x50};
const Bytes kAtr{0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                 0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x3F};

// The lifecycle checks run in a fresh process of this binary (libpcsclite
// reads its socket path once per process): the child starts a rig under the
// TMPDIR it is given, reports pcscd's pid on stdout, and then either
// destroys the rig and reports what TMPDIR still holds, or dies on SIGKILL.
int CountEntries(const std::string& folder) {
    int count = 0;
    // A folder that cannot be opened counts as 0, the same as an empty one.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            count += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        closedir(dir);
    }
    return count;
}

// Evaluated before main. In a normal run the variable is unset and the tests go on; with it set,
// the process ends inside the lambda by SIGKILL or _Exit, so the child runs no test.
const bool kChild = [] {
    const char* mode = std::getenv("TOLVANE_PCSC_RIG_CHILD");
    if (!mode)
        return false;
    int code = 0;
    {
        // The inner block makes the rig's destructor finish before CountEntries looks at TMPDIR.
        PcscRig rig;
        rig.Start({kReader});
        std::printf("%d\n", rig.Pid());
        // stdout is a pipe here and so fully buffered; without the flush, SIGKILL would discard
        // the pid the parent needs.
        std::fflush(stdout);
        if (std::string(mode) == "die")
            kill(getpid(), SIGKILL);
    }
    std::printf("%d\n", CountEntries(std::getenv("TMPDIR")));
    std::fflush(stdout);
    std::_Exit(code);
}();

// Running, not a zombie waiting for whoever adopted it.
bool Alive(int pid) {
    const std::string stat = [&] {
        try {
            return ReadFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            // No such process: the empty text holds no parenthesis, so Alive answers false.
            return std::string();
        }
    }();
    // The command name stands in parentheses and may itself hold blanks or parentheses, so only
    // the last one marks its end. In "4242 (pcscd) S 1" that is index 11, and the state letter is
    // at 13.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool EndsWithin(int pid, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Alive(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checks once more, so a process that ended during the last sleep still counts.
    return !Alive(pid);
}

// One rig, the pad and two software cards serve the whole suite; SetUp only clears what they
// logged. A test that changes a slot has to put it back, as RemovalAndInsertionReachPcscd does.
class PcscRigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // The pointers then stay null: SetUp skips each test before using them, and the deletes in
        // TearDownTestSuite do nothing.
        if (!CanRunPrivatePcscd(&why))
            return;
        s_rig = new PcscRig;
        s_pad = new PinPadReader("Tolvane Pad", kPadPort);
        s_rig->Start({kReader}, {s_pad->Entry()});
        s_card = new SoftCard(kAtr);
        s_card->Answer({0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00});
        // Answers go by how a command begins: these two bytes also cover 00 B0 00 00 02, which
        // gets CA FE and status 90 00.
        s_card->Answer({0x00, 0xB0}, {0xCA, 0xFE, 0x90, 0x00});
        s_vpcd = new VpcdCard(*s_rig, kPort, *s_card);
        s_vpcd->Insert();
        s_padCard = new SoftCard(kPadAtr);
        s_padCard->Answer({0x00, 0x20, 0x00, 0x81}, {0x63, 0xC2});
        // The right PIN also begins with the shorter entry above, so the tests rely on this longer
        // one winning. 06 is the length of the digits; other digits get 63 C2, in ISO 7816-4 a
        // failed check with two tries left.
        s_padCard->Answer({0x00, 0x20, 0x00, 0x81, 0x06, '1', '2', '3', '4', '5', '6'}, {0x90, 0x00});
        s_padSlot = new VpcdCard(*s_rig, kPadPort, *s_padCard);
        s_padSlot->Insert();
        ASSERT_TRUE(s_rig->WaitForCard(kReader.Slot(0), true));
        ASSERT_TRUE(s_rig->WaitForCard(s_pad->Name(), true));
    }
    static void TearDownTestSuite() {
        // The slots go first, as each was built on the rig and a card; the pad goes after the rig
        // that was started with its entry.
        delete s_padSlot;
        delete s_padCard;
        delete s_vpcd;
        delete s_card;
        delete s_rig;
        delete s_pad;
        s_padSlot = nullptr;
        s_padCard = nullptr;
        s_vpcd = nullptr;
        s_card = nullptr;
        s_rig = nullptr;
        s_pad = nullptr;
    }
    void SetUp() override {
        std::string why;
        if (!CanRunPrivatePcscd(&why))
            GTEST_SKIP() << why;
        ASSERT_NE(s_rig, nullptr);
        // Tests look at the last command or the exact number of them, so nothing may remain from
        // an earlier test.
        s_card->ClearLog();
        s_padCard->ClearLog();
        s_pad->Clear();
    }

    static PcscRig* s_rig;
    static SoftCard* s_card;
    static VpcdCard* s_vpcd;
    static PinPadReader* s_pad;
    static SoftCard* s_padCard;
    static VpcdCard* s_padSlot;
};

PcscRig* PcscRigTest::s_rig = nullptr;
SoftCard* PcscRigTest::s_card = nullptr;
VpcdCard* PcscRigTest::s_vpcd = nullptr;
PinPadReader* PcscRigTest::s_pad = nullptr;
SoftCard* PcscRigTest::s_padCard = nullptr;
VpcdCard* PcscRigTest::s_padSlot = nullptr;

TEST_F(PcscRigTest, ScriptorExchangesWithTheSoftwareCard) {
    const ProcessResult listed = tolvane_testing::Run({"scriptor", "-r", kReader.Slot(0)}, "00 B0 00 00 02\n");
    ASSERT_EQ(listed.exitCode, 0) << listed.err << listed.out;
    EXPECT_NE(listed.out.find("< CA FE 90 00"), std::string::npos) << listed.out;
    ASSERT_FALSE(s_card->Commands().empty());
    EXPECT_EQ(s_card->Commands().back(), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}));
}

TEST_F(PcscRigTest, PyscardListsBothSlotsAndSeesTheAtr) {
    const std::string script =
        "from smartcard.System import readers\n"
        "from smartcard.util import toHexString\n"
        "names = [str(r) for r in readers()]\n"
        "print('|'.join(names))\n"
        "c = readers()[0].createConnection()\n"
        "c.connect()\n"
        "print(toHexString(c.getATR()))\n"
        "data, sw1, sw2 = c.transmit([0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00])\n"
        "print('%02X%02X' % (sw1, sw2))\n";
    const ProcessResult result = tolvane_testing::Run({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The second slot is listed although it holds no card. The rig's own reader has to come before
    // the pad, because the script connects to readers()[0].
    EXPECT_EQ(result.out, kReader.Slot(0) + "|" + kReader.Slot(1) + "|" + s_pad->Name() +
                              "\n3B 8A 80 01 80 31 80 65 B0 85 03 00 EF 12 0F FF 82 90 00 3F\n9000\n");
    EXPECT_EQ(s_card->Commands().back(), (Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}));
    // Connecting and reading the ATR add nothing to the command log; only the SELECT does.
    EXPECT_EQ(s_card->Commands().size(), 1u);
}

TEST_F(PcscRigTest, UnknownCommandsGetInstructionNotSupported) {
    // No answer is registered for commands beginning 80 CA.
    const ProcessResult result = tolvane_testing::Run({"scriptor", "-r", kReader.Slot(0)}, "80 CA 9F 7F 00\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("< 6D 00"), std::string::npos) << result.out;
}

TEST_F(PcscRigTest, VpcdPortIsOpenOnlyInsidePcscdsNamespace) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback belongs to a network namespace, so the port pcscd listens on has no listener here.
    // Another program on the same port of this machine would also fail the test.
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST_F(PcscRigTest, RemovalAndInsertionReachPcscd) {
    s_vpcd->Remove();
    // Without this wait, the later wait for a card could succeed on the old insertion.
    EXPECT_TRUE(s_rig->WaitForCard(kReader.Slot(0), false));
    s_vpcd->Insert();
    EXPECT_TRUE(s_rig->WaitForCard(kReader.Slot(0), true));
    // A fresh insertion powers the card up and asks for its ATR.
    const auto controls = s_card->Controls();
    EXPECT_NE(std::find(controls.begin(), controls.end(), 4), controls.end());
}

// pyscard's SCardControl on the PIN-pad reader: the feature list as set,
// a verify that sends VERIFY with the typed digits to the card and returns
// its status word, START then FINISH, the digit-count check of the
// structure, and outputs scripted without the card.
TEST_F(PcscRigTest, PyscardDrivesThePinPadReader) {
    // Each argument after the reader name is "code:data" in hex and gives one output line: the
    // answer, an empty line for an empty answer, or "failed" on an exception.
    const std::string script = R"(
import sys
from smartcard.System import readers
reader = [r for r in readers() if str(r) == sys.argv[1]][0]
connection = reader.createConnection()
connection.connect()
for call in sys.argv[2:]:
    code, data = call.split(':')
    try:
        out = connection.control(int(code, 16), list(bytes.fromhex(data)))
        print(bytes(out).hex().upper())
    except Exception:
        print('failed')
)";
    // PIN_VERIFY_STRUCTURE: 30 s, ASCII, 4 to 12 digits, VERIFY 00 20 00 81.
    const std::string structure = "1E000200000C0402000000000000000400000000200081";
    // Differs from the structure above only in the minimum digit count, 06 instead of 04, so the
    // five digits "12345" fall short.
    const std::string shortDigits = "1E000200000C0602000000000000000400000000200081";
    // An entry is the tag, the length 04 and the control code with its high byte first: 06 04 42
    // 33 00 12. The first case expects just that from 42000D48, the PC/SC request for the feature
    // list.
    const Bytes direct = PinPadReader::Feature(0x06, 0x42330012);
    const Bytes startFinish = [] {
        Bytes list = PinPadReader::Feature(0x01, 0x42330101);
        const Bytes finish = PinPadReader::Feature(0x02, 0x42330102);
        list.insert(list.end(), finish.begin(), finish.end());
        return list;
    }();
    // One run of the script: features with typed or scripted set up the pad, calls become the
    // arguments, and out and card are the expected output and the commands that reach the card.
    struct Case {
        const char* name;
        Bytes features;
        const char* typed;  // nullptr: the output below is scripted
        Bytes scripted;
        std::vector<std::string> calls;
        std::string out;
        std::vector<std::string> card;
    };
    // Typing 123456 makes the pad send 00 20 00 81 06 31 32 33 34 35 36. An empty last list means
    // that the card must see no command, as when the pad itself answers 6403.
    const Case cases[] = {
        {"direct, right digits",
         direct,
         "123456",
         {},
         {"42000D48:", "42330012:" + structure},
         "060442330012\n9000\n",
         {"0020008106313233343536"}},
        {"direct, wrong digits", direct, "654321", {}, {"42330012:" + structure}, "63C2\n", {"0020008106363534333231"}},
        {"too few digits for the structure", direct, "12345", {}, {"42330012:" + shortDigits}, "6403\n", {}},
        {"start then finish",
         startFinish,
         "123456",
         {},
         {"42330101:" + structure, "42330102:"},
         "\n9000\n",
         {"0020008106313233343536"}},
        {"scripted three bytes", direct, nullptr, {0x90, 0x00, 0x00}, {"42330012:" + structure}, "900000\n", {}},
        {"a malformed list as it is", {0x06, 0x04, 0x00, 0x00, 0x01}, nullptr, {}, {"42000D48:"}, "0604000001\n", {}},
        {"a code the list lacks", direct, "123456", {}, {"42330101:" + structure}, "failed\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not once per case.
        s_padCard->ClearLog();
        s_pad->Clear();
        if (c.typed)
            s_pad->Type(c.features, c.typed);
        else
            s_pad->Script(c.features, c.scripted);
        std::vector<std::string> argv{"/usr/bin/python3", "-c", script, s_pad->Name()};
        argv.insert(argv.end(), c.calls.begin(), c.calls.end());
        const ProcessResult result = tolvane_testing::Run(argv);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        std::vector<std::string> card;
        for (const Bytes& command : s_padCard->Commands())
            card.push_back(HexUpper(command.data(), command.size()));
        EXPECT_EQ(card, c.card);
        // Every control call reached the pad with its input.
        const std::vector<PinPadReader::Control> controls = s_pad->Controls();
        // This holds for the refused code as well: that call prints "failed" but is still logged.
        // Stopping here also keeps c.calls[i] in range.
        ASSERT_EQ(controls.size(), c.calls.size());
        for (size_t i = 0; i < controls.size(); ++i) {
            const std::string& call = c.calls[i];
            EXPECT_EQ(controls[i].code, std::stoul(call.substr(0, call.find(':')), nullptr, 16));
            // HexUpper writes capitals, so the data in calls must use them too.
            EXPECT_EQ(HexUpper(controls[i].input.data(), controls[i].input.size()), call.substr(call.find(':') + 1));
        }
    }
}

// A child that starts a rig and ends in `mode`; its stdout lines.
std::vector<std::string> RunChild(const std::string& mode, const std::string& tmp) {
    // The path names this process by pid, because env would resolve /proc/self/exe to itself. The
    // exit code is left unchecked, since "die" ends by a signal.
    const ProcessResult result = tolvane_testing::Run(
        {"env", "TOLVANE_PCSC_RIG_CHILD=" + mode, "TMPDIR=" + tmp, "/proc/" + std::to_string(getpid()) + "/exe"});
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < result.out.size()) {
        const size_t end = result.out.find('\n', at);
        // Without a final newline end is npos; the length is then larger than the rest, and substr
        // stops at the end of the text.
        lines.push_back(result.out.substr(at, end - at));
        at = end == std::string::npos ? result.out.size() : end + 1;
    }
    return lines;
}

TEST(PcscRigLifecycle, DestroyingTheRigEndsPcscdAndEmptiesTmpdir) {
    std::string why;
    if (!CanRunPrivatePcscd(&why))
        GTEST_SKIP() << why;
    TempDir tmp;
    const std::vector<std::string> lines = RunChild("clean", tmp.Path());
    ASSERT_EQ(lines.size(), 2u);
    // There is no grace time here, unlike in the test below: pcscd must be gone once the child has
    // ended.
    EXPECT_FALSE(Alive(std::stoi(lines[0])));
    EXPECT_EQ(lines[1], "0");
    // The child counted before it ended; this looks again afterwards, for anything left at its
    // exit.
    EXPECT_EQ(CountEntries(tmp.Path()), 0);
}

TEST(PcscRigLifecycle, PcscdEndsWithATestProcessThatDies) {
    std::string why;
    if (!CanRunPrivatePcscd(&why))
        GTEST_SKIP() << why;
    TempDir tmp;
    const std::vector<std::string> lines = RunChild("die", tmp.Path());
    ASSERT_EQ(lines.size(), 1u);
    // After SIGKILL no destructor has stopped pcscd, so its end may come a little later than the
    // child's.
    EXPECT_TRUE(EndsWithin(std::stoi(lines[0]), 2000));
}

}  // namespace
