/*
 * Runs a private pcscd in mount and network namespaces of its own and plugs software cards into it
 * over TCP. PcscRig forks the daemon and waits until the client library lists the configured
 * readers. VpcdCard then enters the daemon's network namespace on a thread, connects to a reader's
 * port and hands controls and commands to a SoftCard. SoftCard guards its rules, logs and injected
 * faults with one mutex, because tests change them while that thread uses them. The rig must be
 * started before a card is inserted, since the namespace is found through the daemon's pid.
 */
#include "tolvane_testing/PcscRig.h"
#include "tolvane_testing/VpcdFrames.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>

namespace tolvane_testing {
namespace {

// pcscd lives in /usr/sbin, which a user's PATH may lack.
const char kPcscd[] = "/usr/sbin/pcscd";

using Clock = std::chrono::steady_clock;

// Bit number in the kernel's capability mask, tested as 1 << 21, which is 0x200000.
constexpr unsigned kCapSysAdmin = 21;

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The reader names a context lists now.
std::vector<std::string> ListReaders() {
    SCARDCONTEXT context = 0;
    std::vector<std::string> names;
    // This fails while pcscd is not up yet; the empty list makes Start poll again.
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return names;
    DWORD length = 0;
    // The first call asks only for the length. If the list grows before the second call, that one
    // fails for lack of room and the result is empty.
    if (SCardListReaders(context, nullptr, nullptr, &length) == SCARD_S_SUCCESS && length > 0) {
        std::string buffer(length, '\0');
        if (SCardListReaders(context, nullptr, &buffer[0], &length) == SCARD_S_SUCCESS) {
            // Each name ends with a NUL and the list with one more. For "A", NUL, "BC", NUL, NUL
            // the names start at 0 and 2, and the loop stops at 5.
            for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
                names.emplace_back(buffer.c_str() + at);
                at += names.back().size() + 1;
            }
        }
    }
    SCardReleaseContext(context);
    return names;
}

// Small frames both ways: without these every exchange waits for the
// delayed acknowledgement (about 50 ms). The kernel drops QUICKACK after a
// while, so it is set again after every read.
void ArmLowLatency(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace

std::vector<Needed> PcscNeeds() {
    return {{Needed::File, kPcscd, "pcscd"},
            {Needed::File, "/usr/lib/pcsc/drivers/serial/libifdvpcd.so", "vsmartcard-vpcd"},
            {Needed::Program, "scriptor", "pcsc-tools"},
            {Needed::File, "/usr/bin/python3", "python3"},
            {Needed::PythonModule, "smartcard", "python3-pyscard"}};
}

// Looks at the effective capabilities instead of the user id, so root in a container without
// CAP_SYS_ADMIN is turned down too. If the mask cannot be read, the answer is also false.
bool CanRunPrivatePcscd(std::string* why) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        // The offset 7 skips "CapEff:", and strtoull passes over the blank space before the hex
        // digits.
        const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (caps & (1ULL << kCapSysAdmin))
            return true;
        break;
    }
    if (why)
        *why = "the private pcscd needs CAP_SYS_ADMIN (mount and network namespaces); run as root";
    return false;
}

// Index 0 names the first slot; any other index names the second.
std::string VpcdReader::Slot(int index) const {
    return friendlyName + (index == 0 ? " 00 00" : " 00 01");
}

PcscRig::PcscRig() {
    m_run = m_dir.File("run");
    m_conf = m_dir.File("conf");
    mkdir(m_run.c_str(), 0755);
    mkdir(m_conf.c_str(), 0755);
    // pcscd creates its socket below /run. Start binds m_run over /run in the child only, so from
    // outside the socket shows up at this path.
    m_socket = m_run + "/pcscd/pcscd.comm";
    // pcscd 1.9.9 has no socket option; the client library reads this
    // variable once, on its first call.
    setenv("PCSCLITE_CSOCK_NAME", m_socket.c_str(), 1);
}

PcscRig::~PcscRig() {
    Stop();
}

// Usable only while pcscd runs: after Stop m_pid is -1 and the path names no process.
std::string PcscRig::NetNamespace() const {
    return "/proc/" + std::to_string(m_pid) + "/ns/net";
}

// Returns only when every expected reader is listed. If pcscd ends early or the list is incomplete
// after 10 s, it throws with the child already reaped.
void PcscRig::Start(const std::vector<VpcdReader>& readers, const std::vector<DriverReader>& others) {
    if (m_pid > 0)
        throw std::logic_error("pcscd runs already");
    // One reader.conf file per start: the folder holds only these readers.
    const std::string confDir = m_conf + "/" + std::to_string(Clock::now().time_since_epoch().count());
    mkdir(confDir.c_str(), 0755);
    for (size_t i = 0; i < readers.size(); ++i) {
        char port[16];
        // The same hex text serves as DEVICENAME's port and as CHANNELID: port 35963 becomes
        // 0x8C7B.
        std::snprintf(port, sizeof port, "0x%04X", readers[i].port);
        WriteFile(confDir + "/vpcd" + std::to_string(i),
                  "FRIENDLYNAME \"" + readers[i].friendlyName + "\"\nDEVICENAME /dev/null:" + port +
                      "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " + port + "\n");
    }
    // pcscd numbers the readers of one driver file 00, 01, ... in the order
    // in which it reads the reader.conf files (directory order), and they
    // share one LUN space: every entry loads a copy of its own, outside the
    // folder pcscd parses, so that each is reader 00 of its driver.
    for (size_t i = 0; i < others.size(); ++i) {
        const std::string library = confDir + "-driver" + std::to_string(i) + ".so";
        // reader.conf values end at the first blank.
        if (others[i].deviceName.find_first_of(" \t\n") != std::string::npos ||
            library.find_first_of(" \t\n") != std::string::npos)
            throw std::invalid_argument("reader.conf paths cannot hold blanks: " + others[i].deviceName);
        WriteFile(library, ReadFile(others[i].libraryPath));
        WriteFile(confDir + "/driver" + std::to_string(i), "FRIENDLYNAME \"" + others[i].friendlyName +
                                                               "\"\nDEVICENAME " + others[i].deviceName + "\nLIBPATH " +
                                                               library + "\n");
    }
    // Everything the child needs is ready before fork: after it only
    // async-signal-safe calls.
    const std::string run = m_run;
    // With -f pcscd stays in the foreground, so the forked pid remains the daemon's own for
    // waitpid, kill and the namespace path.
    const char* argv[] = {kPcscd, "-f", "-c", confDir.c_str(), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Ends pcscd when the test dies. The signal is tied to the thread that called fork, so
        // that thread has to live as long as the daemon is needed. A parent that died before this
        // call would send no signal, which is why getppid is compared next.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // From here each setup step has its own exit code, which Start reports as a raw wait
        // status: a failed unshare, code 126, appears as 126 * 256 = 32256.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            _exit(126);
        // Where / is a shared mount, the bind below would otherwise spread to the host's /run.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(125);
        if (mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
            _exit(124);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
            _exit(123);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            _exit(123);
        close(fd);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    m_pid = pid;
    std::vector<std::string> expected;
    // A vpcd reader counts as offered only when both of its slots are listed.
    for (const VpcdReader& reader : readers) {
        expected.push_back(reader.Slot(0));
        expected.push_back(reader.Slot(1));
    }
    for (const DriverReader& reader : others)
        expected.push_back(reader.Name());
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is reaped and its pid may be given to another process, so Stop must not
            // signal it any more.
            m_pid = -1;
            throw std::runtime_error("pcscd ended at start with status " + std::to_string(status));
        }
        const std::vector<std::string> names = ListReaders();
        bool all = true;
        for (const std::string& name : expected) {
            bool found = false;
            for (const std::string& have : names)
                found = found || have == name;
            all = all && found;
        }
        // With no readers configured, a context is enough.
        if (all && (!expected.empty() || access(m_socket.c_str(), F_OK) == 0))
            return;
        Sleep(20);
    }
    Stop();
    throw std::runtime_error("pcscd did not offer its readers within 10 s");
}

// Gives pcscd 2 s to end after SIGTERM, then kills it; both ways reap the child. Without a running
// child it does nothing, so the destructor and Restart can call it at any time.
void PcscRig::Stop() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        Sleep(10);
    }
    m_pid = -1;
}

void PcscRig::Restart(const std::vector<VpcdReader>& readers, const std::vector<DriverReader>& others) {
    Stop();
    Start(readers, others);
}

// SCARD_STATE_UNAWARE makes the first call report the current state at once, so a state already
// reached needs no event. An error other than a timeout ends the wait with false.
bool PcscRig::WaitForCard(const std::string& reader, bool present, int timeoutMs) const {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            break;
        const LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(left), &state, 1);
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
            break;
        const bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (rv == SCARD_S_SUCCESS && has == present) {
            reached = true;
            break;
        }
        if (rv == SCARD_E_TIMEOUT)
            break;
        // Handing back the state just seen, without the changed bit, makes the next call wait for
        // a new change instead of returning at once.
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    SCardReleaseContext(context);
    return reached;
}

SoftCard::SoftCard(Bytes atr) : m_atr(std::move(atr)) {}

Bytes SoftCard::Atr() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_atr;
}

void SoftCard::SetAtr(const Bytes& atr) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_atr = atr;
}

void SoftCard::Answer(const Bytes& prefix, const Bytes& response) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_rules.emplace_back(prefix, response);
}

// The command is logged and counted first, so one that is held, lost to a removal or given an
// injected status still appears in Commands. A removal wins over a status set for the same
// command. Respond runs with m_lock held and must not call methods that lock it again, such as
// Commands.
Bytes SoftCard::OnCommand(const Bytes& command) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_commands.push_back(command);
    ++m_received;
    if (m_received == m_holdAt) {
        m_holding = true;
        // Waiting gives up the mutex, so a test can call Holding, inject faults or release the
        // hold meanwhile. The checks below run after the release and see those faults.
        m_released.wait(hold, [this] { return !m_holding; });
    }
    if (m_pulled)
        return {};
    if (std::find(m_removalAt.begin(), m_removalAt.end(), m_received) != m_removalAt.end()) {
        m_pulled = true;
        return {};
    }
    for (const auto& fault : m_statusAt) {
        if (fault.first == m_received)
            return {static_cast<unsigned char>(fault.second >> 8), static_cast<unsigned char>(fault.second)};
    }
    return Respond(command);
}

void SoftCard::OnConnect(unsigned int protocol) {
    std::lock_guard<std::mutex> hold(m_lock);
    OnProtocol(protocol);
}

// n counts from the commands received so far: after three commands, n = 1 and sw = 0x6982 make the
// fourth answer 69 82. The entry is stored as an absolute count and so fires once.
void SoftCard::InjectStatus(int n, unsigned int sw) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_statusAt.emplace_back(m_received + n, sw);
}

void SoftCard::InjectRemoval(int n) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_removalAt.push_back(m_received + n);
}

// Only one hold can be armed, and a second call moves it; injected statuses and removals add up
// instead.
void SoftCard::InjectHold(int n) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holdAt = m_received + n;
}

bool SoftCard::Holding() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_holding;
}

// Also disarms a hold that has not been reached yet. The mutex is free before the notification, so
// the woken thread can take it at once.
void SoftCard::ReleaseHold() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holdAt = 0;
        m_holding = false;
    }
    m_released.notify_all();
}

void SoftCard::ClearInjections() {
    // Has to come before the lock below, because ReleaseHold takes the same mutex and would
    // deadlock.
    ReleaseHold();
    std::lock_guard<std::mutex> hold(m_lock);
    m_statusAt.clear();
    m_removalAt.clear();
    m_pulled = false;
}

bool SoftCard::Pulled() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pulled;
}

// Searches from the newest rule back, so a later Answer overrides an earlier one even if its
// prefix is shorter. An empty prefix matches every command. The caller must hold m_lock.
bool SoftCard::Rule(const Bytes& command, Bytes* response) const {
    for (auto rule = m_rules.rbegin(); rule != m_rules.rend(); ++rule) {
        if (command.size() >= rule->first.size() &&
            std::equal(rule->first.begin(), rule->first.end(), command.begin())) {
            *response = rule->second;
            return true;
        }
    }
    return false;
}

Bytes SoftCard::Respond(const Bytes& command) {
    Bytes response;
    if (Rule(command, &response))
        return response;
    // The ISO 7816 status for an instruction that is not supported.
    return {0x6D, 0x00};
}

// Control 1 is power on and the only control that brings a pulled card back; a reset, control 2,
// does not. OnPower runs with m_lock held.
void SoftCard::OnControl(unsigned char control) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_controls.push_back(control);
    if (control == 1)
        m_pulled = false;  // inserted again
    OnPower(control);
}

std::vector<Bytes> SoftCard::Commands() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_commands;
}

std::vector<unsigned char> SoftCard::Controls() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_controls;
}

// Counts from the last ClearLog, which empties the list of controls.
int SoftCard::Resets() const {
    std::lock_guard<std::mutex> hold(m_lock);
    int count = 0;
    for (unsigned char control : m_controls)
        count += control == 2;
    return count;
}

void SoftCard::ClearAnswers() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_rules.clear();
}

// m_received keeps counting, because pending injections are stored relative to it.
void SoftCard::ClearLog() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_commands.clear();
    m_controls.clear();
}

VpcdCard::VpcdCard(const PcscRig& rig, unsigned short port, SoftCard& card) : m_rig(rig), m_port(port), m_card(card) {}

VpcdCard::~VpcdCard() {
    Remove();
}

void VpcdCard::Insert() {
    // The thread stays joinable after Serve has ended by itself, for instance after a pulled card,
    // so Remove must be called before the card can be inserted again.
    if (m_thread.joinable())
        return;
    // Carries an empty string on success or the error text. The thread uses it by reference, which
    // works because Insert waits for the value before it returns.
    std::promise<std::string> connected;
    std::future<std::string> outcome = connected.get_future();
    const std::string ns = m_rig.NetNamespace();
    m_thread = std::thread([this, ns, &connected] {
        // A network namespace belongs to the thread that enters it.
        const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
            if (nsFd >= 0)
                close(nsFd);
            connected.set_value("cannot enter pcscd's network namespace");
            return;
        }
        close(nsFd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int fd = -1;
        while (Clock::now() < deadline) {
            // Each attempt takes a new socket, since one whose connect failed cannot be reused
            // reliably.
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                break;
            if (fd >= 0)
                close(fd);
            fd = -1;
            Sleep(20);
        }
        if (fd < 0) {
            connected.set_value("vpcd does not accept the card on port " + std::to_string(m_port));
            return;
        }
        ArmLowLatency(fd);
        // Stored before the result is reported, so a Remove right after Insert finds the
        // connection to shut down.
        m_fd = fd;
        connected.set_value(std::string());
        Serve(fd);
    });
    const std::string error = outcome.get();
    if (!error.empty()) {
        // The thread has already given up; joining it lets Insert be tried again.
        m_thread.join();
        throw std::runtime_error(error);
    }
}

// A frame is a big-endian two-byte length and its data: 01 04 announces 260 bytes. A single byte
// is a control, any other length a command. The descriptor is left open at the end for Remove to
// close.
void VpcdCard::Serve(int fd) {
    for (;;) {
        unsigned char header[2];
        if (!ReadFull(fd, header, 2))
            break;
        // vpcd writes the length and the frame apart: without an immediate
        // acknowledgement of the length, Nagle holds the frame back.
        ArmLowLatency(fd);
        Bytes frame(static_cast<size_t>(header[0] << 8 | header[1]));
        if (!ReadFull(fd, frame.data(), frame.size()))
            break;
        ArmLowLatency(fd);
        if (frame.size() == 1) {
            m_card.OnControl(frame[0]);
            // Only control 4, the request for the ATR, gets an answer; a reply to the others would
            // put the exchange out of step.
            if (frame[0] == 4 && !WriteFrame(fd, m_card.Atr()))
                break;
            continue;
        }
        const Bytes answer = m_card.OnCommand(frame);
        if (m_card.Pulled()) {
            // vpcd takes a closed connection for a removed card.
            shutdown(fd, SHUT_RDWR);
            break;
        }
        if (!WriteFrame(fd, answer))
            break;
    }
}

// shutdown wakes a thread blocked in a read, and close waits for the join so that the descriptor
// number cannot be reused while the thread still works with it. A command stopped by InjectHold
// has to be released first, or the join keeps waiting.
void VpcdCard::Remove() {
    if (!m_thread.joinable())
        return;
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    m_thread.join();
    if (fd >= 0)
        close(fd);
}

}  // namespace tolvane_testing
