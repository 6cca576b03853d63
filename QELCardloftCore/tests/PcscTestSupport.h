#pragma once
// Shared by the card core's PC/SC tests: the test binary's private pcscd
// with a software card, a recording IWinSCard, a second process (pyscard)
// that holds the card, and the core log in a temporary file.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QELCardloftCore/WinSCard.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

#include "CoreTestSupport.h"

namespace cardloft_testing {

// One vpcd entry: a card in slot 0, slot 1 empty.
struct PcscSetup {
    tolvane_testing::PcscRig rig;
    tolvane_testing::SoftCard card;
    tolvane_testing::VpcdCard vpcd;
    PcscSetup();
};

// Two software ISO cards in the slots of one vpcd reader: a T=0 card with
// short lengths in slot 0, a T=1 card with extended lengths in slot 1.
struct IsoCardRig {
    explicit IsoCardRig(const tolvane_testing::VpcdReader& reader);
    tolvane_testing::VpcdReader reader;
    tolvane_testing::PcscRig pcscd;
    tolvane_testing::IsoCard t0{tolvane_testing::IsoCard::T0, false};
    tolvane_testing::IsoCard t1{tolvane_testing::IsoCard::T1, true};
    tolvane_testing::VpcdCard t0Card{pcscd, reader.port, t0};
    tolvane_testing::VpcdCard t1Card{pcscd, static_cast<unsigned short>(reader.port + 1), t1};
};

// Registers a global test environment that starts an IsoCardRig on
// `reader` before the first test (when the rig can run; missing tools
// fail) and ends it after the last; call at namespace scope. The rig is
// null while it does not run.
bool UseIsoCardRig(const tolvane_testing::VpcdReader& reader);
IsoCardRig* IsoCards();

// Device authentication with test keys (the cards of the field carry
// their own): the DeviceAuth section of the card core's settings for both
// card kinds, and the card side of it on a software card (EF.SN.ICC at
// short identifier 2 in the MF, the same keys).
extern const char kTestAuthMacKey[];  // 32 hex digits, Starcos 3.7
extern const char kTestAuthEncKey[];
extern const char kTestAuth35MacKey[];  // Starcos 3.5 eSign
extern const char kTestAuth35EncKey[];
extern const char kTestSnIfd[];  // 16 hex digits
extern const char kTestSnIcc[];  // 12 bytes: the last 8 are the serial
constexpr uint16_t kSnIccFile = 0xD003;
std::string DeviceAuthSettings();
// An empty `snIccHex` leaves EF.SN.ICC out; the keys are the 3.7 pair
// unless others are given.
void EnableDeviceAuth(tolvane_testing::IsoCard& card, const std::string& snIccHex = kTestSnIcc,
                      const std::string& macKeyHex = kTestAuthMacKey, const std::string& encKeyHex = kTestAuthEncKey);

extern const tolvane_testing::VpcdReader kTestReader;
extern const tolvane_testing::Bytes kTestAtr;
std::string CardReader();   // slot 0, the card's
std::string EmptyReader();  // slot 1

// Registers the binary's pcscd (started before the first test, ended after
// the last); call at namespace scope. Tests call SkipWithoutPcscd first.
bool UsePrivatePcscd();
PcscSetup& Pcsc();
// Empty when the rig can run, else why not (the GTEST_SKIP message).
std::string PcscUnavailable();
#define CARDLOFT_NEED_PCSCD()                                          \
    do {                                                               \
        const std::string why = ::cardloft_testing::PcscUnavailable(); \
        if (!why.empty())                                              \
            GTEST_SKIP() << why;                                       \
    } while (0)

// One IWinSCard call as recorded: its name and its handle or context, and
// the disposition, share mode or initialisation where it has one.
struct ScardCall {
    std::string name;
    int target = 0;
    unsigned int mode = 0;
    int result = 0;
};

// Forwards to the real interface, records every call, and can replace the
// next results of a named call (without forwarding it), make
// SCardGetAttrib answer given bytes, or run an action just before a named
// call is forwarded.
class RecordingWinSCard final : public Cardloft::Core::IWinSCard {
public:
    explicit RecordingWinSCard(Cardloft::Core::IWinSCard* real = Cardloft::Core::GetWinSCard()) : m_real(real) {}
    ~RecordingWinSCard() = default;

    void Replace(const std::string& name, int result, int times = 1);
    // Actions run in turn, one per call; a replaced result is taken after it.
    void Before(const std::string& name, std::function<void()> action);
    void AnswerAttribute(std::vector<unsigned char> bytes);

    std::vector<ScardCall> Calls() const;
    std::vector<std::string> Names() const;
    int Count(const std::string& name) const;
    void Clear();

    int SCardEstablishContext(unsigned int scope, const void* r1, const void* r2, int* context) override;
    int SCardReleaseContext(int context) override;
    int SCardListReaders(int context, const char* groups, char* readers, unsigned int* length) override;
    int SCardGetAttrib(int handle, unsigned int attribute, unsigned char* buffer, unsigned int* length) override;
    int SCardFreeMemory(int context, const void* memory) override;
    int SCardBeginTransaction(int handle) override;
    int SCardEndTransaction(int handle, unsigned int disposition) override;
    int SCardGetStatusChange(int context, unsigned int timeoutMs, SCARD_READERSTATE* states,
                             unsigned int count) override;
    int SCardCancel(int context) override;
    int SCardConnect(int context, const char* reader, unsigned int shareMode, unsigned int protocols, int* handle,
                     unsigned int* activeProtocol) override;
    int SCardReconnect(int handle, unsigned int shareMode, unsigned int protocols, unsigned int initialization,
                       unsigned int* activeProtocol) override;
    int SCardDisconnect(int handle, unsigned int disposition) override;
    int SCardTransmit(int handle, const SCARD_IO_REQUEST* sendPci, const unsigned char* command,
                      unsigned int commandLength, SCARD_IO_REQUEST* receivePci, unsigned char* response,
                      unsigned int* responseLength) override;
    int SCardStatus(int handle, char* readerName, unsigned int* readerLength, unsigned int* state,
                    unsigned int* protocol, unsigned char* atr, unsigned int* atrLength) override;
    int SCardControl(int handle, unsigned int controlCode, const void* input, unsigned int inputLength, void* output,
                     unsigned int outputLength, unsigned int* returned) override;

private:
    // The replaced result, when one is queued; runs a queued action first.
    bool Intercept(const std::string& name, int* result);
    int Record(const std::string& name, int target, unsigned int mode, int result);

    Cardloft::Core::IWinSCard* m_real;
    mutable std::mutex m_lock;
    std::vector<ScardCall> m_calls;
    std::map<std::string, std::deque<int>> m_replaced;
    std::map<std::string, std::deque<std::function<void()>>> m_before;
    std::vector<unsigned char> m_attribute;
    bool m_answerAttribute = false;
};

// A second process (pyscard) that holds the card: exclusively, or in a
// transaction of a shared connection, or that resets it; it ends after
// `seconds` or with the object.
class CardHolder {
public:
    enum Mode { Exclusive, Transaction };
    CardHolder(Mode mode, const std::string& reader, double seconds);
    // Waits until the holder has the card; false after 10 s.
    bool Holding();
    bool Running() { return m_process.Running(); }

private:
    tolvane_testing::TempDir m_dir;
    std::string m_marker;
    tolvane_testing::ChildProcess m_process;
};

// True as soon as `check` holds, polled every 20 ms for at most `ms`:
// PC/SC events and watcher callbacks arrive on other threads.
template <class Check>
bool Eventually(Check check, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

}  // namespace cardloft_testing
