#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

using Bytes = std::vector<unsigned char>;

// pcscd, the vpcd driver, scriptor and pyscard.
std::vector<Needed> PcscNeeds();

// Whether this process may start a private pcscd: make mount and network
// namespaces, as root or through a user namespace of its own (see
// Namespaces.h); when not, `why` says so for the skip message.
bool CanRunPrivatePcscd(std::string* why);

// A vpcd reader entry of reader.conf: the driver gives the readers
// "<friendlyName> 00 00" on `port` and "<friendlyName> 00 01" on port + 1.
// vpcd keeps its cards by slot number alone: a second vpcd entry in the
// same pcscd shares the first one's cards (further readers: DriverReader).
struct VpcdReader {
    std::string friendlyName;
    unsigned short port;
    std::string Slot(int index) const;  // the PC/SC reader name of slot 0 or 1
};

// A reader entry of another driver (an IFD handler that pcscd loads from
// `libraryPath`): one slot, named "<friendlyName> 00 00".
struct DriverReader {
    std::string friendlyName;
    std::string libraryPath;
    std::string deviceName;  // DEVICENAME: what the driver opens (no blanks)
    std::string Name() const { return friendlyName + " 00 00"; }
};

// A private pcscd for this test process: started in its own mount and
// network namespaces with a fresh folder under TMPDIR bound on /run, so its
// socket and its vpcd ports are nobody else's. Without root the namespaces
// live in a user namespace of their own, in which pcscd is root and the
// caller's uid outside (its files are the caller's). A small process of the
// rig holds the namespaces beside pcscd: it hands out TCP sockets made in
// pcscd's network namespace (TcpSocket), which the test process could not
// enter without root, and ends pcscd. The first object sets
// PCSCLITE_CSOCK_NAME for the process (libpcsclite reads it once), so one
// object serves a whole test binary; pcscd can be restarted with other
// readers under the same socket path. pcscd gets SIGTERM when the thread
// that started it ends, so a test that dies leaves none behind.
class PcscRig {
public:
    PcscRig();
    ~PcscRig();
    PcscRig(const PcscRig&) = delete;
    PcscRig& operator=(const PcscRig&) = delete;

    // Starts pcscd with these readers and waits until a client can list
    // them; throws std::runtime_error when it does not come up within 10 s.
    void Start(const std::vector<VpcdReader>& readers, const std::vector<DriverReader>& others = {});
    // Ends pcscd: SIGTERM, up to 2 s, then SIGKILL; reaped.
    void Stop();
    void Restart(const std::vector<VpcdReader>& readers, const std::vector<DriverReader>& others = {});
    bool Running() const { return m_pid > 0; }

    int Pid() const { return m_pid; }  // pcscd's
    const std::string& SocketPath() const { return m_socket; }
    // The network namespace of the running pcscd (/proc/<pid>/ns/net). Only
    // a process with CAP_SYS_ADMIN over it may enter it: TcpSocket serves
    // every caller.
    std::string NetNamespace() const;
    // A fresh TCP socket (SOCK_CLOEXEC) of the running pcscd's network
    // namespace, where it connects to vpcd's ports on 127.0.0.1; the caller
    // closes it. -1 with errno set when there is none (pcscd not running).
    int TcpSocket() const;

    // Waits (SCardGetStatusChange on a context of its own) until the reader
    // shows a card (`present`) or none; false at the time-out.
    bool WaitForCard(const std::string& reader, bool present, int timeoutMs = 8000) const;

private:
    // Reads the holder's first message (pcscd's pid, or what failed).
    void AwaitHolder();

    TempDir m_dir;
    std::string m_run;
    std::string m_conf;
    std::string m_socket;
    int m_pid = -1;                    // pcscd
    int m_holder = -1;                 // the process that holds pcscd's namespaces
    int m_control = -1;                // its end of the holder's socket pair
    mutable std::mutex m_controlLock;  // one socket request at a time
};

// A software card, written without any card-core code: its ATR, answers to
// commands chosen by prefix, and a log of what it received.
class SoftCard {
public:
    explicit SoftCard(Bytes atr);
    virtual ~SoftCard() = default;

    // Commands that begin with `prefix` get `response` (data and status
    // word); the last matching rule wins. Unmatched commands get 6D00.
    void Answer(const Bytes& prefix, const Bytes& response);
    // Drops every rule added with Answer.
    void ClearAnswers();

    // Called by the front end.
    Bytes OnCommand(const Bytes& command);
    void OnControl(unsigned char control);
    Bytes Atr() const;
    // The ATR the card gives from its next power-on (vpcd asks at insertion).
    void SetAtr(const Bytes& atr);

    // The protocol a front end connected with (1 T=0, 2 T=1); a card that
    // runs both follows its rules from then on.
    void OnConnect(unsigned int protocol);

    // Faults at the n-th command from now (1: the next one), counted over
    // every command the card receives. A status word answers that command
    // alone, unprocessed. A removal pulls the card while the command is on
    // its way: it gets no answer, Pulled() turns true and the front end
    // takes the card out of its reader (vpcd: the connection closes); the
    // next power-on puts it back.
    void InjectStatus(int n, unsigned int sw);
    void InjectRemoval(int n);
    // The n-th command from now stays unanswered, as if the card worked on
    // it, until ReleaseHold (or ClearInjections): meanwhile a test can end
    // the service the command came through.
    void InjectHold(int n);
    bool Holding() const;
    void ReleaseHold();
    void ClearInjections();
    bool Pulled() const;

    std::vector<Bytes> Commands() const;          // every command APDU, exactly as received
    std::vector<unsigned char> Controls() const;  // vpcd controls: 0 off, 1 on, 2 reset, 4 ATR
    int Resets() const;                           // control 2 received
    void ClearLog();

protected:
    // The answer to one command, under the card's lock: the rule that
    // matches, else 6D00.
    virtual Bytes Respond(const Bytes& command);
    // A vpcd control, under the card's lock.
    virtual void OnPower(unsigned char /*control*/) {}
    // The connected protocol, under the card's lock.
    virtual void OnProtocol(unsigned int /*protocol*/) {}
    // The answer of the last matching rule, when one matches.
    bool Rule(const Bytes& command, Bytes* response) const;
    // Held while the card answers a command or a power control; a test that
    // changes the card's state from its own thread takes it too.
    std::mutex& StateLock() const { return m_lock; }

private:
    mutable std::mutex m_lock;
    Bytes m_atr;
    std::vector<std::pair<Bytes, Bytes>> m_rules;
    std::vector<Bytes> m_commands;
    std::vector<unsigned char> m_controls;
    long m_received = 0;  // commands since construction
    std::vector<std::pair<long, unsigned int>> m_statusAt;
    std::vector<long> m_removalAt;
    bool m_pulled = false;
    long m_holdAt = 0;
    bool m_holding = false;
    std::condition_variable m_released;
};

// vpcd's card side: the card is vpcd's TCP client, over a socket of pcscd's
// network namespace (PcscRig::TcpSocket), served on a thread of its own.
// Insert connects, Remove closes.
class VpcdCard {
public:
    VpcdCard(const PcscRig& rig, unsigned short port, SoftCard& card);
    ~VpcdCard();
    VpcdCard(const VpcdCard&) = delete;
    VpcdCard& operator=(const VpcdCard&) = delete;

    // Connects to vpcd (retrying for up to 5 s while pcscd opens the port);
    // throws std::runtime_error when it cannot. pcscd notices the card
    // after 1-2 s: wait with PcscRig::WaitForCard.
    void Insert();
    void Remove();
    bool Inserted() const { return m_thread.joinable(); }

private:
    void Serve(int fd);

    const PcscRig& m_rig;
    unsigned short m_port;
    SoftCard& m_card;
    std::atomic<int> m_fd{-1};
    std::thread m_thread;
};

}  // namespace tolvane_testing
