/*
 * Runs card tests against a private pcscd with software cards in virtual readers, and wraps the
 * smart card API so that calls can be logged, replaced or preceded by an action. Two Google Test
 * environments build the rigs before the first test and destroy them after the last; accessors
 * hand out the shared instances in between. The recording wrapper passes calls on to a real
 * implementation unless a queued result takes over. A helper process can hold a card from outside,
 * to let tests meet a busy reader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "tolvane_testing/common/Hex.h"
#include "QELCardloftCore/Log.h"

namespace cardloft_testing {

using Cardloft::Core::IWinSCard;
using tolvane_testing::Bytes;

// Both the daemon and the virtual card connection are set up from this one description, so name
// and port agree on either side.
const tolvane_testing::VpcdReader kTestReader{"Tolvane Card", 0x9D11};
const Bytes kTestAtr{0x3B, 0xD8, 0x18, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0x1F, 0x03,
                     0x80, 0x64, 0x04, 0x1A, 0xB4, 0x03, 0x81, 0x05, 0x61};

std::string CardReader() {
    return kTestReader.Slot(0);
}

// PcscSetup inserts its card into slot 0 only, which leaves this slot empty.
std::string EmptyReader() {
    return kTestReader.Slot(1);
}

// The connection uses the rig and the card, so both must be declared before it in the class.
PcscSetup::PcscSetup() : card(kTestAtr), vpcd(rig, kTestReader.port, card) {
    rig.Start({kTestReader});
    // The reply is in place before the card is inserted, so it is ready for whoever reads the card
    // first. SELECT (00 A4) is answered with 90 00, the ISO 7816 status for success.
    card.Answer({0x00, 0xA4}, {0x90, 0x00});
    vpcd.Insert();
    // Insertion is noticed asynchronously. Waiting here means that tests can connect at once,
    // without a retry loop of their own.
    if (!rig.WaitForCard(CardReader(), true))
        throw std::runtime_error("pcscd did not see the software card");
}

namespace {

PcscSetup* gSetup = nullptr;

class PcscEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // If a private daemon can't run here, setup ends without a failure and gSetup stays null.
        // Tools missing on a machine that could run it count as a failure instead.
        if (!PcscUnavailable().empty())
            return;
        const std::string missing = tolvane_testing::Missing(tolvane_testing::PcscNeeds());
        if (!missing.empty())
            FAIL() << missing;
        gSetup = new PcscSetup;
    }
    void TearDown() override {
        delete gSetup;
        gSetup = nullptr;
    }
};

}  // namespace

// Google Test takes ownership of the environment. Registration must happen before RUN_ALL_TESTS;
// the constant true result allows the call to initialise a namespace-scope variable, which runs
// early enough.
bool UsePrivatePcscd() {
    ::testing::AddGlobalTestEnvironment(new PcscEnvironment);
    return true;
}

// Throws if the setup was skipped, failed, or hasn't run yet, so a test must check PcscUnavailable
// before calling it.
PcscSetup& Pcsc() {
    if (!gSetup)
        throw std::logic_error("no private pcscd in this test binary");
    return *gSetup;
}

// These constants are hex text, not raw bytes: 32 digits stand for a 16-byte key.
const char kTestAuthMacKey[] = "5A5CE760C2E4C2B8FDA0174394DD1FE0";
const char kTestAuthEncKey[] = "C3D2E1F00F1E2D3C4B5A69788796A5B4";
const char kTestAuth35MacKey[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
const char kTestAuth35EncKey[] = "7766554433221100FFEEDDCCBBAA9988";
const char kTestSnIfd[] = "0123456789ABCDEF";
const char kTestSnIcc[] = "A1A2A3A4B1B2B3B4B5B6B7B8";

std::string DeviceAuthSettings() {
    // Wrapping the first literal in std::string makes each + a string concatenation; two plain
    // character arrays can't be added. The card's own serial number, kTestSnIcc, isn't part of the
    // settings.
    return std::string("[DeviceAuth]\nSC35eSignMacKey = ") + kTestAuth35MacKey +
           "\nSC35eSignEncKey = " + kTestAuth35EncKey + "\nSC37MacKey = " + kTestAuthMacKey +
           "\nSC37EncKey = " + kTestAuthEncKey + "\nSnIfd = " + kTestSnIfd + "\n";
}

// Gives the card its side of the keys, while DeviceAuthSettings holds the reader side.
// Authentication can succeed only if the same pair reaches both.
void EnableDeviceAuth(tolvane_testing::IsoCard& card, const std::string& snIccHex, const std::string& macKeyHex,
                      const std::string& encKeyHex) {
    const auto bytes = [](const std::string& hex) {
        const std::string raw = tolvane_testing::FromHex(hex);
        return tolvane_testing::Bytes(raw.begin(), raw.end());
    };
    // An empty serial number means that no serial number file is created; the keys are still
    // enabled.
    if (!snIccHex.empty())
        card.AddTransparent(tolvane_testing::IsoCard::kMasterFile, kSnIccFile, bytes(snIccHex),
                            tolvane_testing::IsoCard::kNoPin, 2);
    card.EnableDeviceAuthentication(bytes(macKeyHex), bytes(encKeyHex));
}

IsoCardRig::IsoCardRig(const tolvane_testing::VpcdReader& vpcdReader) : reader(vpcdReader) {
    // The daemon must be running with its reader before the cards go in. Slots 0 and 1 are then
    // awaited in turn, and an exception in either wait leaves gIsoCards null.
    pcscd.Start({reader});
    t0Card.Insert();
    t1Card.Insert();
    for (int slot = 0; slot < 2; ++slot) {
        if (!pcscd.WaitForCard(reader.Slot(slot), true))
            throw std::runtime_error("pcscd did not see the card in " + reader.Slot(slot));
    }
}

namespace {

IsoCardRig* gIsoCards = nullptr;

class IsoCardEnvironment : public ::testing::Environment {
public:
    explicit IsoCardEnvironment(tolvane_testing::VpcdReader reader) : m_reader(std::move(reader)) {}
    void SetUp() override {
        if (!PcscUnavailable().empty())
            return;
        const std::string missing = tolvane_testing::Missing(tolvane_testing::PcscNeeds());
        if (!missing.empty())
            FAIL() << missing;
        gIsoCards = new IsoCardRig(m_reader);
    }
    void TearDown() override {
        delete gIsoCards;
        gIsoCards = nullptr;
    }

private:
    tolvane_testing::VpcdReader m_reader;
};

}  // namespace

bool UseIsoCardRig(const tolvane_testing::VpcdReader& reader) {
    ::testing::AddGlobalTestEnvironment(new IsoCardEnvironment(reader));
    return true;
}

// Returns null when there is no rig, where Pcsc() throws, so callers have to test the pointer.
IsoCardRig* IsoCards() {
    return gIsoCards;
}

// An empty result means that a private pcscd can run; otherwise it is the reason why not, fit for
// a skip message.
std::string PcscUnavailable() {
    std::string why;
    if (!tolvane_testing::CanRunPrivatePcscd(&why))
        return why;
    return std::string();
}

// Results queue up per function name and are used in order, one per call. After
// Replace("SCardTransmit", 5, 2) the next two transmits return 5 without reaching the real card,
// and the third goes through.
void RecordingWinSCard::Replace(const std::string& name, int result, int times) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int i = 0; i < times; ++i)
        m_replaced[name].push_back(result);
}

// Each queued action runs once, ahead of one later call of that name.
void RecordingWinSCard::Before(const std::string& name, std::function<void()> action) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_before[name].push_back(std::move(action));
}

// Unlike queued results, this answer isn't used up: it serves all later attribute reads whose
// buffer is large enough.
void RecordingWinSCard::AnswerAttribute(std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_attribute = std::move(bytes);
    m_answerAttribute = true;
}

std::vector<ScardCall> RecordingWinSCard::Calls() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
}

std::vector<std::string> RecordingWinSCard::Names() const {
    std::vector<std::string> names;
    // Goes through Calls(), which copies the log under the lock. Taking the lock here as well
    // would deadlock, as std::mutex isn't recursive.
    for (const ScardCall& call : Calls())
        names.push_back(call.name);
    return names;
}

int RecordingWinSCard::Count(const std::string& name) const {
    const auto names = Names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Forgets only the logged calls. Queued results, queued actions and the attribute answer stay in
// force.
void RecordingWinSCard::Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.clear();
}

bool RecordingWinSCard::Intercept(const std::string& name, int* result) {
    std::function<void()> action;
    {
        // The action is taken out under the lock but run after it is released, so it may call
        // Replace, Before or Calls on this object without deadlocking.
        std::lock_guard<std::mutex> hold(m_lock);
        auto before = m_before.find(name);
        if (before != m_before.end() && !before->second.empty()) {
            action = std::move(before->second.front());
            before->second.pop_front();
        }
    }
    if (action)
        action();
    std::lock_guard<std::mutex> hold(m_lock);
    // Looked up only after the action has run, so an action can queue the result for the very call
    // it precedes.
    auto replaced = m_replaced.find(name);
    if (replaced != m_replaced.end() && !replaced->second.empty()) {
        *result = replaced->second.front();
        replaced->second.pop_front();
        return true;
    }
    return false;
}

// Logs a call once its result is known, so entries are in order of completion. A blocking
// SCardGetStatusChange on one thread can thus appear after the SCardCancel that woke it.
int RecordingWinSCard::Record(const std::string& name, int target, unsigned int mode, int result) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back({name, target, mode, result});
    return result;
}

// A macro and not a function, because the call argument must be evaluated only when no result is
// queued. With a replaced result the real API isn't touched, and the output parameters keep the
// values the caller put there.
#define RECORDED(name, target, mode, call)               \
    do {                                                 \
        int replaced = 0;                                \
        if (Intercept(name, &replaced))                  \
            return Record(name, target, mode, replaced); \
        return Record(name, target, mode, call);         \
    } while (0)

int RecordingWinSCard::SCardEstablishContext(unsigned int scope, const void* r1, const void* r2, int* context) {
    // No context exists yet, so the target is logged as 0.
    RECORDED("SCardEstablishContext", 0, scope, m_real->SCardEstablishContext(scope, r1, r2, context));
}
int RecordingWinSCard::SCardReleaseContext(int context) {
    RECORDED("SCardReleaseContext", context, 0, m_real->SCardReleaseContext(context));
}
int RecordingWinSCard::SCardListReaders(int context, const char* groups, char* readers, unsigned int* length) {
    RECORDED("SCardListReaders", context, 0, m_real->SCardListReaders(context, groups, readers, length));
}
int RecordingWinSCard::SCardGetAttrib(int handle, unsigned int attribute, unsigned char* buffer, unsigned int* length) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A size query with a null buffer, or a buffer that is too small, falls through to the
        // normal path. An answer given here skips Intercept, so it leaves queued actions and
        // results for this name unused.
        if (m_answerAttribute && buffer && length && *length >= m_attribute.size()) {
            std::copy(m_attribute.begin(), m_attribute.end(), buffer);
            *length = static_cast<unsigned int>(m_attribute.size());
            m_calls.push_back({"SCardGetAttrib", handle, attribute, 0});
            return 0;
        }
    }
    RECORDED("SCardGetAttrib", handle, attribute, m_real->SCardGetAttrib(handle, attribute, buffer, length));
}
int RecordingWinSCard::SCardFreeMemory(int context, const void* memory) {
    RECORDED("SCardFreeMemory", context, 0, m_real->SCardFreeMemory(context, memory));
}
int RecordingWinSCard::SCardBeginTransaction(int handle) {
    RECORDED("SCardBeginTransaction", handle, 0, m_real->SCardBeginTransaction(handle));
}
int RecordingWinSCard::SCardEndTransaction(int handle, unsigned int disposition) {
    RECORDED("SCardEndTransaction", handle, disposition, m_real->SCardEndTransaction(handle, disposition));
}
int RecordingWinSCard::SCardGetStatusChange(int context, unsigned int timeoutMs, SCARD_READERSTATE* states,
                                            unsigned int count) {
    // The timeout goes into the mode field, which lets a test tell a poll with 0 from a blocking
    // wait.
    RECORDED("SCardGetStatusChange", context, timeoutMs,
             m_real->SCardGetStatusChange(context, timeoutMs, states, count));
}
int RecordingWinSCard::SCardCancel(int context) {
    RECORDED("SCardCancel", context, 0, m_real->SCardCancel(context));
}
int RecordingWinSCard::SCardConnect(int context, const char* reader, unsigned int shareMode, unsigned int protocols,
                                    int* handle, unsigned int* activeProtocol) {
    RECORDED("SCardConnect", context, shareMode,
             m_real->SCardConnect(context, reader, shareMode, protocols, handle, activeProtocol));
}
int RecordingWinSCard::SCardReconnect(int handle, unsigned int shareMode, unsigned int protocols,
                                      unsigned int initialization, unsigned int* activeProtocol) {
    // Logs the initialization value, which says how the card is reset, and not the share mode that
    // SCardConnect logs.
    RECORDED("SCardReconnect", handle, initialization,
             m_real->SCardReconnect(handle, shareMode, protocols, initialization, activeProtocol));
}
int RecordingWinSCard::SCardDisconnect(int handle, unsigned int disposition) {
    RECORDED("SCardDisconnect", handle, disposition, m_real->SCardDisconnect(handle, disposition));
}
int RecordingWinSCard::SCardTransmit(int handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* command,
                                     unsigned int commandLength, SCARD_IO_REQUEST* receivePci, unsigned char* response,
                                     unsigned int* responseLength) {
    RECORDED("SCardTransmit", handle, 0,
             m_real->SCardTransmit(handle, sendPci, command, commandLength, receivePci, response, responseLength));
}
int RecordingWinSCard::SCardStatus(int handle, char* readerName, unsigned int* readerLength, unsigned int* state,
                                   unsigned int* protocol, unsigned char* atr, unsigned int* atrLength) {
    RECORDED("SCardStatus", handle, 0,
             m_real->SCardStatus(handle, readerName, readerLength, state, protocol, atr, atrLength));
}
int RecordingWinSCard::SCardControl(int handle, unsigned int controlCode, const void* input, unsigned int inputLength,
                                    void* output, unsigned int outputLength, unsigned int* returned) {
    RECORDED("SCardControl", handle, controlCode,
             m_real->SCardControl(handle, controlCode, input, inputLength, output, outputLength, returned));
}

#undef RECORDED

namespace {

std::vector<std::string> HolderArgv(CardHolder::Mode mode, const std::string& reader, double seconds,
                                    const std::string& marker) {
    // The marker file is created only after the connection, and in transaction mode the
    // transaction, has succeeded, so its existence shows that the card is held. Exit code 2 means
    // the connection failed, 3 the transaction.
    const std::string script =
        "import sys, time\n"
        "from smartcard.scard import *\n"
        "reader, mode, seconds, marker = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]\n"
        "hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)\n"
        "share = SCARD_SHARE_EXCLUSIVE if mode == 'exclusive' else SCARD_SHARE_SHARED\n"
        "hr, card, protocol = SCardConnect(ctx, reader, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)\n"
        "if hr != SCARD_S_SUCCESS: sys.exit(2)\n"
        "if mode == 'transaction' and SCardBeginTransaction(card) != SCARD_S_SUCCESS: sys.exit(3)\n"
        "open(marker, 'w').close()\n"
        "time.sleep(seconds)\n"
        "if mode == 'transaction': SCardEndTransaction(card, SCARD_LEAVE_CARD)\n"
        "SCardDisconnect(card, SCARD_LEAVE_CARD)\n"
        "SCardReleaseContext(ctx)\n";
    // The order must match the sys.argv unpacking in the script. A duration of 1.5 travels as
    // "1.500000", which float() reads back.
    return {"/usr/bin/python3",      "-c",  script, reader, mode == CardHolder::Exclusive ? "exclusive" : "transaction",
            std::to_string(seconds), marker};
}

}  // namespace

// The process starts in the initialiser list with the marker path as an argument, so m_dir,
// m_marker and m_process must be declared in that order.
CardHolder::CardHolder(Mode mode, const std::string& reader, double seconds)
    : m_marker(m_dir.File("holding")), m_process(HolderArgv(mode, reader, seconds, m_marker)) {}

bool CardHolder::Holding() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The marker is checked before the process, so a holder that took the card and has already
        // finished still counts. True therefore means that the card was held, not that it still
        // is.
        if (access(m_marker.c_str(), F_OK) == 0)
            return true;
        // A script that ended without a marker will never hold the card, so there is no point in
        // waiting out the ten seconds.
        if (!m_process.Running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace cardloft_testing
