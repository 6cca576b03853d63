#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/pcscd/VpcdFrames.h"

#include "common/NamespaceSteps.h"
#include "tolvane_testing/common/Namespaces.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolvane_testing {
namespace {

// pcscd lives in /usr/sbin, which a user's PATH may lack.
const char kPcscd[] = "/usr/sbin/pcscd";

using Clock = std::chrono::steady_clock;

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The reader names a context lists now.
std::vector<std::string> ListReaders() {
    SCARDCONTEXT context = 0;
    std::vector<std::string> names;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return names;
    DWORD length = 0;
    if (SCardListReaders(context, nullptr, nullptr, &length) == SCARD_S_SUCCESS && length > 0) {
        std::string buffer(length, '\0');
        if (SCardListReaders(context, nullptr, &buffer[0], &length) == SCARD_S_SUCCESS) {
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

// The holder: a child of the test process that makes pcscd's namespaces,
// starts pcscd in them, hands out TCP sockets of pcscd's network namespace
// on request and ends pcscd when the rig closes its end of their socket
// pair (or the test process ends). It runs forked from a process with
// threads and never execs: async-signal-safe calls only.

// What the holder failed at before pcscd ran, with the error.
enum HolderStep { kRunning, kUnshare, kIdMaps, kPrivateMounts, kBindRun, kLoopback, kForkPcscd, kWatchPcscd };
const char* const kHolderSteps[] = {"",
                                    "unshare",
                                    "writing the id maps",
                                    "making the mounts private",
                                    "binding its folder on /run",
                                    "bringing up the loopback",
                                    "forking pcscd",
                                    "watching pcscd"};

// The holder's first message on the socket pair.
struct HolderReport {
    int pid;  // pcscd's, when running
    int step;
    int error;
};

// Made before the fork.
struct HolderPlan {
    const char* run;
    const char* const* argv;
    detail::IdMaps maps;  // root in a user namespace of pcscd's own: the caller outside
};

// The holder's only descriptor beside standard input and outputs (on
// /dev/null): the socket pair's end, as descriptor 3. Descriptors of the
// test process kept open here would keep, for example, another rig's holder
// from seeing its end closed.
int KeepOnlyControl(int control) {
    if (control != 3 && dup2(control, 3) != 3)
        _exit(125);
    close_range(4, ~0U, 0);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            if (fd != null)
                dup2(null, fd);
        if (null > 2)
            close(null);
    }
    return 3;
}

[[noreturn]] void HolderFails(int control, int step) {
    const HolderReport report{-1, step, errno};
    send(control, &report, sizeof report, MSG_NOSIGNAL);
    _exit(126);
}

// A fresh TCP socket of this network namespace to the rig, or the error.
void SendSocket(int channel) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    iovec part{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char rights[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = rights;
        message.msg_controllen = sizeof rights;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    sendmsg(channel, &message, MSG_NOSIGNAL);
    if (fd >= 0)
        close(fd);
}

// Serves socket requests until pcscd ends or the rig's end closes (then
// pcscd gets SIGTERM, up to 2 s, then SIGKILL); exits with pcscd's status.
[[noreturn]] void ServeUntilPcscdEnds(int control, pid_t pcscd, int watch) {
    for (;;) {
        pollfd fds[2] = {{control, POLLIN, 0}, {watch, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;  // pcscd ended
        if ((fds[0].revents & POLLIN) != 0) {
            char request = 0;
            const ssize_t got = recv(control, &request, 1, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0) {
                SendSocket(control);
                continue;
            }
        }
        kill(pcscd, SIGTERM);
        pollfd ended{watch, POLLIN, 0};
        if (poll(&ended, 1, 2000) <= 0)
            kill(pcscd, SIGKILL);
        break;
    }
    int status = 0;
    while (waitpid(pcscd, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

[[noreturn]] void Hold(const HolderPlan& plan, int control) {
    control = KeepOnlyControl(control);
    // As root the namespaces need no user namespace; otherwise pcscd is root
    // in one of its own, which maps that root to the caller.
    if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
            HolderFails(control, kUnshare);
        if (!detail::WriteIdMaps(plan.maps))
            HolderFails(control, kIdMaps);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        HolderFails(control, kPrivateMounts);
    if (mount(plan.run, "/run", nullptr, MS_BIND, nullptr) != 0)
        HolderFails(control, kBindRun);
    if (!detail::BringUpLoopback())
        HolderFails(control, kLoopback);
    const pid_t holder = getpid();
    const pid_t pcscd = fork();
    if (pcscd < 0)
        HolderFails(control, kForkPcscd);
    if (pcscd == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != holder)
            _exit(127);
        execv(plan.argv[0], const_cast<char* const*>(plan.argv));
        _exit(127);
    }
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, pcscd, 0));
    if (watch < 0) {
        const int error = errno;
        kill(pcscd, SIGKILL);
        waitpid(pcscd, nullptr, 0);
        errno = error;
        HolderFails(control, kWatchPcscd);
    }
    const HolderReport running{pcscd, kRunning, 0};
    send(control, &running, sizeof running, MSG_NOSIGNAL);
    ServeUntilPcscdEnds(control, pcscd, watch);
}

}  // namespace

std::vector<Needed> PcscNeeds() {
    return {{Needed::File, kPcscd, "pcscd"},
            {Needed::File, "/usr/lib/pcsc/drivers/serial/libifdvpcd.so", "vsmartcard-vpcd"},
            {Needed::Program, "scriptor", "pcsc-tools"},
            {Needed::File, "/usr/bin/python3", "python3"},
            {Needed::PythonModule, "smartcard", "python3-pyscard"}};
}

bool CanRunPrivatePcscd(std::string* why) {
    const std::string& problem = NamespaceProblem();
    if (problem.empty())
        return true;
    if (why)
        *why = "no private pcscd: " + problem;
    return false;
}

std::string VpcdReader::Slot(int index) const {
    return friendlyName + (index == 0 ? " 00 00" : " 00 01");
}

PcscRig::PcscRig() {
    m_run = m_dir.File("run");
    m_conf = m_dir.File("conf");
    mkdir(m_run.c_str(), 0755);
    mkdir(m_conf.c_str(), 0755);
    m_socket = m_run + "/pcscd/pcscd.comm";
    // pcscd 1.9.9 has no socket option; the client library reads this
    // variable once, on its first call.
    setenv("PCSCLITE_CSOCK_NAME", m_socket.c_str(), 1);
}

PcscRig::~PcscRig() {
    Stop();
}

std::string PcscRig::NetNamespace() const {
    return "/proc/" + std::to_string(m_pid) + "/ns/net";
}

namespace {

// Writes one reader.conf file per reader into a fresh folder under `conf`
// (the folder holds only these readers) and returns the folder.
std::string WriteReaderConf(const std::string& conf, const std::vector<VpcdReader>& readers,
                            const std::vector<DriverReader>& others) {
    const std::string confDir = conf + "/" + std::to_string(Clock::now().time_since_epoch().count());
    mkdir(confDir.c_str(), 0755);
    for (size_t i = 0; i < readers.size(); ++i) {
        char port[16];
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
    return confDir;
}

bool ListsAll(const std::vector<std::string>& expected) {
    const std::vector<std::string> names = ListReaders();
    for (const std::string& name : expected) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            return false;
    }
    return true;
}

}  // namespace

void PcscRig::Start(const std::vector<VpcdReader>& readers, const std::vector<DriverReader>& others) {
    if (m_pid > 0)
        throw std::logic_error("pcscd runs already");
    const std::string confDir = WriteReaderConf(m_conf, readers, others);
    // Everything the holder needs is ready before the fork: after it only
    // async-signal-safe calls.
    const char* argv[] = {kPcscd, "-f", "-c", confDir.c_str(), nullptr};
    const HolderPlan plan{m_run.c_str(), argv, detail::CallerMaps(0)};
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        Hold(plan, pair[1]);
    }
    close(pair[1]);
    m_holder = pid;
    {
        std::lock_guard<std::mutex> hold(m_controlLock);
        m_control = pair[0];
    }
    AwaitHolder();
    std::vector<std::string> expected;
    for (const VpcdReader& reader : readers) {
        expected.push_back(reader.Slot(0));
        expected.push_back(reader.Slot(1));
    }
    for (const DriverReader& reader : others)
        expected.push_back(reader.Name());
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(m_holder, &status, WNOHANG) == m_holder) {
            m_holder = -1;
            Stop();
            throw std::runtime_error("pcscd ended at start with status " +
                                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status));
        }
        // With no readers configured, a context is enough.
        if (ListsAll(expected) && (!expected.empty() || access(m_socket.c_str(), F_OK) == 0))
            return;
        Sleep(20);
    }
    Stop();
    throw std::runtime_error("pcscd did not offer its readers within 10 s");
}

void PcscRig::AwaitHolder() {
    HolderReport report{-1, kRunning, 0};
    pollfd ready{m_control, POLLIN, 0};
    const bool answered = poll(&ready, 1, 10000) == 1 && recv(m_control, &report, sizeof report, 0) == sizeof report;
    if (answered && report.pid > 0) {
        m_pid = report.pid;
        return;
    }
    std::string what = "pcscd's holder did not answer within 10 s";
    if (answered && report.step > kRunning && report.step <= kWatchPcscd)
        what = std::string("cannot start the private pcscd: ") + kHolderSteps[report.step] + ": " +
               std::strerror(report.error);
    Stop();
    throw std::runtime_error(what);
}

void PcscRig::Stop() {
    const int pcscd = m_pid;
    m_pid = -1;
    if (m_holder <= 0 && m_control < 0)
        return;
    int status = 0;
    // pcscd gets SIGTERM itself, and again from the holder when the pair's
    // end closes: a forked child of the test that still holds a copy of the
    // end does not keep it running. Until the holder reaps it, its pid is
    // its own.
    if (pcscd > 0 && m_holder > 0 && waitpid(m_holder, &status, WNOHANG) == 0)
        kill(pcscd, SIGTERM);
    {
        std::lock_guard<std::mutex> hold(m_controlLock);
        if (m_control >= 0)
            close(m_control);
        m_control = -1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (m_holder > 0 && waitpid(m_holder, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            // Killed, pcscd cannot remove a socket of the next start (its
            // clean-up at SIGTERM removes the file at the shared path).
            if (pcscd > 0)
                kill(pcscd, SIGKILL);
            kill(m_holder, SIGKILL);
            waitpid(m_holder, &status, 0);
            break;
        }
        Sleep(10);
    }
    m_holder = -1;
}

int PcscRig::TcpSocket() const {
    std::lock_guard<std::mutex> hold(m_controlLock);
    if (m_control < 0) {
        errno = ESRCH;
        return -1;
    }
    const char request = 'S';
    if (send(m_control, &request, 1, MSG_NOSIGNAL) != 1)
        return -1;
    int error = 0;
    iovec part{&error, sizeof error};
    alignas(cmsghdr) char rights[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = rights;
    message.msg_controllen = sizeof rights;
    const ssize_t got = recvmsg(m_control, &message, MSG_CMSG_CLOEXEC);
    if (got != sizeof error) {
        errno = got == 0 ? ESRCH : errno;  // 0: the holder ended with pcscd
        return -1;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (error != 0 || !header || header->cmsg_type != SCM_RIGHTS) {
        errno = error != 0 ? error : EPROTO;
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

void PcscRig::Restart(const std::vector<VpcdReader>& readers, const std::vector<DriverReader>& others) {
    Stop();
    Start(readers, others);
}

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

Bytes SoftCard::OnCommand(const Bytes& command) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_commands.push_back(command);
    ++m_received;
    if (m_received == m_holdAt) {
        m_holding = true;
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

void SoftCard::InjectStatus(int n, unsigned int sw) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_statusAt.emplace_back(m_received + n, sw);
}

void SoftCard::InjectRemoval(int n) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_removalAt.push_back(m_received + n);
}

void SoftCard::InjectHold(int n) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holdAt = m_received + n;
}

bool SoftCard::Holding() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_holding;
}

void SoftCard::ReleaseHold() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holdAt = 0;
        m_holding = false;
    }
    m_released.notify_all();
}

void SoftCard::ClearInjections() {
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
    return {0x6D, 0x00};
}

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
    if (m_thread.joinable())
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int fd = -1;
    while (Clock::now() < deadline) {
        fd = m_rig.TcpSocket();
        if (fd < 0)
            throw std::runtime_error(std::string("no socket in pcscd's network namespace: ") + std::strerror(errno));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        close(fd);
        fd = -1;
        Sleep(20);
    }
    if (fd < 0)
        throw std::runtime_error("vpcd does not accept the card on port " + std::to_string(m_port));
    ArmLowLatency(fd);
    m_fd = fd;
    m_thread = std::thread([this, fd] { Serve(fd); });
}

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
