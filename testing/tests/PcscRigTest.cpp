// The private pcscd with a software card behind vpcd, checked with clients
// we did not write: scriptor and pyscard.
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

#include "tolvane_testing/PcscRig.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/TempDir.h"

namespace {

using namespace tolvane_testing;

const bool kNeeds = RequireBeforeTests(PcscNeeds());

constexpr unsigned short kPort = 0x9C61;
const VpcdReader kReader{"Tolvane Rig", kPort};
const Bytes kAtr{0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                 0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x3F};

// The lifecycle checks run in a fresh process of this binary (libpcsclite
// reads its socket path once per process): the child starts a rig under the
// TMPDIR it is given, reports pcscd's pid on stdout, and then either
// destroys the rig and reports what TMPDIR still holds, or dies on SIGKILL.
int CountEntries(const std::string& folder) {
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            count += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        closedir(dir);
    }
    return count;
}

const bool kChild = [] {
    const char* mode = std::getenv("TOLVANE_PCSC_RIG_CHILD");
    if (!mode)
        return false;
    int code = 0;
    {
        PcscRig rig;
        rig.Start({kReader});
        std::printf("%d\n", rig.Pid());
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
            return std::string();
        }
    }();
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
    return !Alive(pid);
}

class PcscRigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!CanRunPrivatePcscd(&why))
            return;
        s_rig = new PcscRig;
        s_rig->Start({kReader});
        s_card = new SoftCard(kAtr);
        s_card->Answer({0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00});
        s_card->Answer({0x00, 0xB0}, {0xCA, 0xFE, 0x90, 0x00});
        s_vpcd = new VpcdCard(*s_rig, kPort, *s_card);
        s_vpcd->Insert();
        ASSERT_TRUE(s_rig->WaitForCard(kReader.Slot(0), true));
    }
    static void TearDownTestSuite() {
        delete s_vpcd;
        delete s_card;
        delete s_rig;
        s_vpcd = nullptr;
        s_card = nullptr;
        s_rig = nullptr;
    }
    void SetUp() override {
        std::string why;
        if (!CanRunPrivatePcscd(&why))
            GTEST_SKIP() << why;
        ASSERT_NE(s_rig, nullptr);
        s_card->ClearLog();
    }

    static PcscRig* s_rig;
    static SoftCard* s_card;
    static VpcdCard* s_vpcd;
};

PcscRig* PcscRigTest::s_rig = nullptr;
SoftCard* PcscRigTest::s_card = nullptr;
VpcdCard* PcscRigTest::s_vpcd = nullptr;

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
    EXPECT_EQ(result.out, kReader.Slot(0) + "|" + kReader.Slot(1) +
                              "\n3B 8A 80 01 80 31 80 65 B0 85 03 00 EF 12 0F FF 82 90 00 3F\n9000\n");
    EXPECT_EQ(s_card->Commands().back(), (Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(s_card->Commands().size(), 1u);
}

TEST_F(PcscRigTest, UnknownCommandsGetInstructionNotSupported) {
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
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST_F(PcscRigTest, RemovalAndInsertionReachPcscd) {
    s_vpcd->Remove();
    EXPECT_TRUE(s_rig->WaitForCard(kReader.Slot(0), false));
    s_vpcd->Insert();
    EXPECT_TRUE(s_rig->WaitForCard(kReader.Slot(0), true));
    // A fresh insertion powers the card up and asks for its ATR.
    const auto controls = s_card->Controls();
    EXPECT_NE(std::find(controls.begin(), controls.end(), 4), controls.end());
}

// A child that starts a rig and ends in `mode`; its stdout lines.
std::vector<std::string> RunChild(const std::string& mode, const std::string& tmp) {
    const ProcessResult result = tolvane_testing::Run(
        {"env", "TOLVANE_PCSC_RIG_CHILD=" + mode, "TMPDIR=" + tmp, "/proc/" + std::to_string(getpid()) + "/exe"});
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < result.out.size()) {
        const size_t end = result.out.find('\n', at);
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
    EXPECT_FALSE(Alive(std::stoi(lines[0])));
    EXPECT_EQ(lines[1], "0");
    EXPECT_EQ(CountEntries(tmp.Path()), 0);
}

TEST(PcscRigLifecycle, PcscdEndsWithATestProcessThatDies) {
    std::string why;
    if (!CanRunPrivatePcscd(&why))
        GTEST_SKIP() << why;
    TempDir tmp;
    const std::vector<std::string> lines = RunChild("die", tmp.Path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWithin(std::stoi(lines[0]), 2000));
}

}  // namespace
