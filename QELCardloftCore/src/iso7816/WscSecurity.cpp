// The command layer's PIN, security-environment, signature, decipher and
// key commands, PIN entry on PC/SC part 10 readers and the polling exchange
// of Ingenico terminals.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/TLV.h"
#include "QELCardloftCore/Wsc.h"
#include "iso7816/WscPrivate.h"

namespace Cardloft::Core {

using namespace WscPrivate;

namespace {

constexpr unsigned int kPinMax = 12;
// The largest data length a one-byte Lc can state. Commands in the short form check against it
// before casting a length to unsigned char, since 256 would otherwise wrap to 0.
constexpr unsigned int kShortMax = 255;
// Answer room for the PIN, environment and key-termination commands: a full short answer of 256
// data bytes plus two status bytes is 258 and fits.
constexpr unsigned int kAuthBuffer = 264;
// Answer room for signatures and deciphered data: 512 bytes, the size of an RSA-4096 result, plus
// two status bytes make 514.
constexpr unsigned int kCryptoBuffer = 520;
constexpr unsigned int kKeyBuffer = 400;
constexpr unsigned int kDecipherMax = 512;
// Data bytes per chained command. With the 5-byte header and the final Le a piece comes to at most
// 230 bytes, well inside a short APDU.
constexpr unsigned int kChainPiece = 224;
constexpr unsigned int kFeatureRequest = 0x42000D48;  // CM_IOCTL_GET_FEATURE_REQUEST, PC/SC part 10
// Feature tags as the reader reports them. They count from 1, so the entry for a tag is at index
// tag - 1 in ReaderFeatures::features.
constexpr unsigned char kVerifyPinStart = 1;
constexpr unsigned char kVerifyPinFinish = 2;
constexpr unsigned char kVerifyPinDirect = 6;

// Wipes a buffer that held a PIN when it goes out of scope.
class WipedBuffer {
public:
    // The buffer gets its full size here and is not resized afterwards, so the vector never
    // reallocates and leaves no unwiped copy of a PIN on the heap. Callers must write within this
    // size.
    explicit WipedBuffer(size_t size) : m_bytes(size, 0) {}
    // Runs on every return path of the owning function, before the vector gives its memory back.
    ~WipedBuffer() { Wipe(m_bytes.data(), m_bytes.size()); }
    // Copying is barred so that the PIN bytes are not duplicated into a second buffer by accident.
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    unsigned char* data() { return m_bytes.data(); }

private:
    std::vector<unsigned char> m_bytes;
};

// Matches 63C0 to 63CF, where the low digit is the number of tries left: 63C2 masked with FFF0
// gives 63C0, and 63C2 & 0F gives 2.
bool IsRetryWord(unsigned int sw) {
    return (sw & 0xFFF0) == 0x63C0;
}

// Logs status words that come from PIN entry on a terminal, under a different prefix from LogSw.
// The cast matches the %lX format, which expects an unsigned long.
void LogControl(LogLevel level, unsigned int sw, const char* suffix) {
    GetCoreLog()->Write(level, "SCardControl() => SW=0x%04lX%s", static_cast<unsigned long>(sw), suffix);
}

}  // namespace

// Turns the outcome of a PIN command into a return code. A non-zero `result` means the exchange
// itself failed, so it is passed on before `sw` is looked at. `triesLeft` is written just for a
// 63Cx word; on success, on a blocked code and on other errors it keeps the caller's value, so
// callers should set it beforehand.
int Wsc::PinStatus(int result, unsigned int sw, unsigned int& triesLeft, bool query) {
    if (result != 0 || sw == 0x9000)
        return result;
    if (sw == 0x6983) {
        LogSw(sw, " - auth. code blocked");
        return Pcsc::ChvBlocked;
    }
    if (IsRetryWord(sw)) {
        triesLeft = sw & 0x0F;
        // With a query no PIN was presented, so 63Cx is the expected answer and carries the
        // counter: 63C3 sets `triesLeft` to 3 and returns 0 without a log entry.
        if (query)
            return 0;
        LogSw(sw, " - wrong auth. code");
        return Pcsc::WrongChv;
    }
    LogSw(sw, "");
    return 22;
}

// Sends VERIFY (INS 20). Without a PIN it becomes a status query: the card is asked for the state
// of the code and no try is used up. `reference` goes into P2, so its low byte is what reaches the
// card.
int Wsc::Verify(unsigned int reference, const unsigned char* pin, unsigned int pinLength, unsigned int& triesLeft) {
    const bool query = pin == nullptr || pinLength == 0;
    const unsigned int cut = query ? 0 : std::min(pinLength, kPinMax);
    // Sized for the longest PIN plus header, and wiped on return because the assembled command
    // contains the PIN in clear.
    WipedBuffer apdu(5 + kPinMax);
    const unsigned char header[5] = {0x00, 0x20, 0x00, static_cast<unsigned char>(reference),
                                     static_cast<unsigned char>(cut)};
    std::memcpy(apdu.data(), header, sizeof header);
    if (cut > 0)
        std::memcpy(apdu.data() + 5, pin, cut);
    unsigned char answer[kAuthBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    // A query ends after P2 with no Lc, which tells it apart from a PIN of length zero. A 4-digit
    // PIN gives Lc 04 and 9 bytes in all.
    const int rc = Exchange(apdu.data(), query ? 4 : 5 + cut, answer, got, sw);
    return PinStatus(rc, sw, triesLeft, query);
}

// Starts PIN entry on the terminal for the given instruction: 24 to change, 2C to reset. The
// card's answer data is dropped; callers work from the return code and `sw`.
int Wsc::ProprietaryPin(unsigned char ins, unsigned int reference, unsigned int& sw) {
    unsigned char answer[kAuthBuffer];
    unsigned int got = sizeof answer;
    // The polling exchange takes `sw` as input too and restores this value before each send, so it
    // must be set before the call.
    sw = 0x9000;
    return SendApduProprietaryProtocol(ins, static_cast<unsigned char>(reference), answer, got, sw);
}

// Sends CHANGE REFERENCE DATA (INS 24), or lets the terminal collect both codes when `proprietary`
// is set; the PIN arguments are then not used.
int Wsc::ChangeAuthCode(unsigned int reference, const unsigned char* oldPin, unsigned int oldLength,
                        const unsigned char* newPin, unsigned int newLength, bool proprietary,
                        unsigned int& triesLeft) {
    if (proprietary) {
        unsigned int sw = 0;
        const int rc = ProprietaryPin(0x24, reference, sw);
        // Code 22 means a status word arrived that still needs a meaning, so it goes through
        // PinStatus with result 0; otherwise PinStatus would return 22 at once without reading
        // `sw`. Codes such as Timeout or CancelledByUser are already final.
        return rc == 22 ? PinStatus(0, sw, triesLeft, false) : rc;
    }
    const unsigned int oldCut = oldPin ? std::min(oldLength, kPinMax) : 0;
    const unsigned int newCut = newPin ? std::min(newLength, kPinMax) : 0;
    // Room for both codes at full length, 5 + 2 * 12 = 29 bytes, wiped on return.
    WipedBuffer apdu(5 + 2 * kPinMax);
    const unsigned char header[5] = {0x00, 0x24, 0x00, static_cast<unsigned char>(reference),
                                     static_cast<unsigned char>(oldCut + newCut)};
    std::memcpy(apdu.data(), header, sizeof header);
    if (oldCut > 0)
        std::memcpy(apdu.data() + 5, oldPin, oldCut);
    // The new code follows the old one directly, with no separator or padding; the card splits
    // them by the old code's length. Old 1234 and new 567890 give Lc 0A, the new code at offset 9
    // and 15 bytes in all.
    if (newCut > 0)
        std::memcpy(apdu.data() + 5 + oldCut, newPin, newCut);
    unsigned char answer[kAuthBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    const int rc = Exchange(apdu.data(), 5 + oldCut + newCut, answer, got, sw);
    return PinStatus(rc, sw, triesLeft, false);
}

// Counterpart of PinStatus for RESET RETRY COUNTER. It is separate because the same words mean
// something else here: 6983 and 63Cx concern the reset code, not the PIN being reset. `triesLeft`
// changes just for 63Cx.
int Wsc::ResetStatus(int result, unsigned int sw, unsigned int& triesLeft) {
    if (result != 0 || sw == 0x9000)
        return result;
    switch (sw) {
    case 0x6982:
        LogSw(sw, " - access denied");
        return 5;
    case 0x6983:
        LogSw(sw, " - reset code blocked");
        return Pcsc::ChvBlocked;
    // A deactivated password shares the blocked code's return value; the log text is what tells
    // the two apart.
    case 0x6984:
        LogSw(sw, " - password is deactivated");
        return Pcsc::ChvBlocked;
    case 0x6985:
        LogSw(sw, " - auth. code not blocked");
        return 22;
    default:
        break;
    }
    // Tested after the switch because it covers a range of sixteen words, not a single value.
    if (IsRetryWord(sw)) {
        triesLeft = sw & 0x0F;
        LogSw(sw, " - wrong reset code");
        return Pcsc::WrongChv;
    }
    LogSw(sw, "");
    return 22;
}

// Sends RESET RETRY COUNTER (INS 2C). `mode` decides whether codes travel in the command; with
// RrcNoData both lengths become 0 whatever the caller passed. As in ChangeAuthCode, the
// proprietary path leaves the code arguments unused.
int Wsc::ResetAuthCode(RrcDataMode mode, unsigned int reference, const unsigned char* newCode, unsigned int newLength,
                       unsigned int p1High, const unsigned char* resetCode, unsigned int resetLength, bool proprietary,
                       unsigned int& triesLeft) {
    if (proprietary) {
        unsigned int sw = 0;
        const int rc = ProprietaryPin(0x2C, reference, sw);
        // As in ChangeAuthCode, 22 still has to be interpreted from `sw`, here with the reset
        // command's meanings.
        return rc == 22 ? ResetStatus(0, sw, triesLeft) : rc;
    }
    const unsigned int resetCut = mode != RrcNoData && resetCode ? std::min(resetLength, kPinMax) : 0;
    const unsigned int newCut = mode != RrcNoData && newCode ? std::min(newLength, kPinMax) : 0;
    WipedBuffer apdu(5 + 2 * kPinMax);
    // P1 joins two half bytes: `p1High` in the upper one and `mode` in the lower, so a `p1High` of
    // 1 adds 0x10 to the mode value.
    const unsigned char header[5] = {0x00, 0x2C, static_cast<unsigned char>((p1High << 4) + mode),
                                     static_cast<unsigned char>(reference),
                                     static_cast<unsigned char>(resetCut + newCut)};
    std::memcpy(apdu.data(), header, sizeof header);
    if (resetCut > 0)
        std::memcpy(apdu.data() + 5, resetCode, resetCut);
    // The reset code comes first and the new code directly after it, so the offset depends on the
    // reset code's length.
    if (newCut > 0)
        std::memcpy(apdu.data() + 5 + resetCut, newCode, newCut);
    unsigned char answer[kAuthBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    // Without data the command stops after P2; the Lc byte already in the header is left unsent.
    const int rc = Exchange(apdu.data(), mode == RrcNoData ? 4 : 5 + resetCut + newCut, answer, got, sw);
    return ResetStatus(rc, sw, triesLeft);
}

// Runs PIN entry on a terminal by polling. The first command starts it, and 6100 means the user is
// still typing; the command is then repeated as a poll after a pause until another answer comes or
// the time budget is used up. `responseLength` and `sw` are both input and output.
int Wsc::SendApduProprietaryProtocol(unsigned char ins, unsigned char p2, unsigned char* response,
                                     unsigned int& responseLength, unsigned int& sw) {
    using Clock = std::chrono::steady_clock;
    const ConfigCore* config = GetConfigCore();
    long long budget = config ? config->GetProprietaryApduTimeoutMs() : 60000;
    const unsigned int pause = config ? config->GetProprietaryApduSleepTimeoutMs() : 1000;
    if (budget == 0)
        return 0;
    // SendApdu overwrites both values, so the caller's capacity and initial word are kept and put
    // back before each send. Without this a short first answer would shrink the room for the next
    // one.
    const unsigned int swIn = sw;
    const unsigned int lengthIn = responseLength;
    // 80 ins 00 p2 01 d: d is 00 to start, 01 to poll and 02 to abort.
    unsigned char apdu[6] = {0x80, ins, 0x00, p2, 0x01, 0x00};
    int rc = 0;
    bool stillTyping = false;
    for (bool first = true; budget > 0; first = false) {
        // Taken before the sleep, so the pause counts against the budget as well as the exchange.
        // With the default 60000 ms and 1000 ms pause that makes roughly sixty polls if the
        // terminal answers quickly.
        const Clock::time_point start = Clock::now();
        if (!first)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        sw = swIn;
        responseLength = lengthIn;
        rc = SendApdu(apdu, sizeof apdu, response, responseLength, sw);
        stillTyping = rc == 22 && sw == 0x6100;
        if (!stillTyping)
            break;
        // From the second round on the command polls; sending the start value again would begin a
        // new entry.
        apdu[5] = 0x01;
        const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Clamped at 0 so that a slow last exchange ends the loop with an exact zero instead of a
        // negative budget.
        budget = std::max(0LL, budget - spent);
    }
    // True here means the budget ran out during typing. The terminal is still in PIN entry and has
    // to be told to abort; its answer to the abort then decides the result below.
    if (stillTyping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        sw = swIn;
        responseLength = lengthIn;
        apdu[5] = 0x02;
        rc = SendApdu(apdu, sizeof apdu, response, responseLength, sw);
    }
    if (rc != 22)
        return rc;
    // Words for the terminal's own outcomes. Others return 22 with `sw` left in place, which is
    // how ChangeAuthCode and ResetAuthCode get to interpret a word such as 63C2.
    switch (sw) {
    case 0x6400:
        LogControl(LogError, sw, " - proprietary - timeout elapsed");
        return Pcsc::Timeout;
    case 0x6401:
        LogControl(LogWarning, sw, " - proprietary - cancelled by user");
        return Pcsc::CancelledByUser;
    case 0x6402:
        LogControl(LogWarning, sw, " - proprietary - incorect values");
        return Pcsc::InvalidChv;
    default:
        return 22;
    }
}

// Sends the abort command on its own, once and without polling, for ending an entry outside
// SendApduProprietaryProtocol. The status word is left to the caller.
int Wsc::SendApduProprietaryCmdTimeout(unsigned char ins, unsigned char p2, unsigned char* response,
                                       unsigned int& responseLength, unsigned int& sw) {
    const unsigned char apdu[6] = {0x80, ins, 0x00, p2, 0x01, 0x02};
    return SendApdu(apdu, sizeof apdu, response, responseLength, sw);
}

// Sends a control code to the reader over the current connection. `returned` must not be null: it
// is set to 0 first, so it has a defined value even when there is no connection.
int Wsc::Control(unsigned int code, const void* input, unsigned int inputLength, unsigned char* output,
                 unsigned int outputLength, unsigned int* returned) {
    *returned = 0;
    if (!GetConnection())
        return Pcsc::UnsupportedFeature;
    return m_scard->SCardControl(GetConnection()->GetHandle(), code, input, inputLength, output, outputLength,
                                 returned);
}

// Asks the reader which PIN features it has and under which control codes. Tags the reader does
// not report keep the state the caller's `features` had.
int Wsc::ReaderGetFeatureRequest(ReaderFeatures& features) {
    // Set before the request, so a reader that fails it still counts as queried.
    features.queried = 1;
    unsigned char output[256];
    unsigned int returned = 0;
    const int rc = Control(kFeatureRequest, nullptr, 0, output, sizeof output, &returned);
    if (rc != 0)
        return rc;
    // Keeps the parse inside `output` should the reported length be larger. The loop then takes
    // whole 6-byte items and ignores an incomplete tail.
    returned = std::min<unsigned int>(returned, sizeof output);
    // PC/SC part 10 2.2: items of tag, length 4 and a big-endian control code.
    for (unsigned int at = 0; at + 6 <= returned; at += 6) {
        const unsigned char tag = output[at];
        // Tag 0 and tags above kCount have no slot in the array; the check keeps tag - 1 a valid
        // index.
        if (tag < 1 || tag > ReaderFeatures::kCount)
            continue;
        ReaderFeature& feature = features.features[tag - 1];
        feature.present = 1;
        // The bytes are joined by shifts, so the result does not depend on the host's byte order.
        // An item 06 04 42 33 00 12 fills features[5] with control code 0x42330012. The casts keep
        // the shift by 24 out of signed int.
        feature.controlCode = static_cast<uint32_t>(output[at + 2]) << 24 |
                              static_cast<uint32_t>(output[at + 3]) << 16 | static_cast<uint32_t>(output[at + 4]) << 8 |
                              output[at + 5];
    }
    return 0;
}

// Verifies a PIN typed on the reader's own keypad; the digits do not pass through this function.
// The reader gets a template of the VERIFY command and returns the card's status word, or one of
// its own for a timeout or a cancelled entry.
int Wsc::VerifySPE(unsigned int reference, unsigned int& triesLeft) {
    ReaderFeatures features;
    if (ReaderGetFeatureRequest(features) != 0)
        return Pcsc::UnsupportedFeature;
    // PIN_VERIFY_STRUCTURE (PC/SC part 10 2.5.2), packed, little-endian:
    // 30 s, ASCII left-justified, 4 to 12 digits, validation key, VERIFY
    // header; the reader adds Lc and the PIN.
    const unsigned char structure[23] = {0x1E,
                                         0x00,
                                         0x02,
                                         0x00,
                                         0x00,
                                         0x0C,
                                         0x04,
                                         0x02,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x04,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x20,
                                         0x00,
                                         static_cast<unsigned char>(reference)};
    const ReaderFeature& direct = features.features[kVerifyPinDirect - 1];
    const ReaderFeature& start = features.features[kVerifyPinStart - 1];
    const ReaderFeature& finish = features.features[kVerifyPinFinish - 1];
    unsigned char output[8];
    unsigned int returned = 0;
    int rc = 0;
    // Direct verification does everything in one call and is preferred. Otherwise both start and
    // finish are needed: start hands over the structure, finish delivers the result and overwrites
    // `output` and `returned`, so the check below sees the answer of the last call.
    if (direct.present) {
        rc = Control(direct.controlCode, structure, sizeof structure, output, sizeof output, &returned);
    } else if (start.present && finish.present) {
        rc = Control(start.controlCode, structure, sizeof structure, output, sizeof output, &returned);
        if (rc == 0)
            rc = Control(finish.controlCode, nullptr, 0, output, sizeof output, &returned);
    } else {
        return Pcsc::UnsupportedFeature;
    }
    if (rc != 0)
        return rc;
    // The answer must be exactly a status word. Any other length is logged as FFFF, a placeholder,
    // because there is no word to show.
    if (returned != 2) {
        LogControl(LogError, 0xFFFF, "");
        return 22;
    }
    // High byte first: output 63 C2 becomes 0x63C2, a wrong code with 2 tries left.
    const unsigned int sw = static_cast<unsigned int>(output[0]) << 8 | output[1];
    if (sw == 0x9000)
        return 0;
    if (IsRetryWord(sw)) {
        triesLeft = sw & 0x0F;
        LogControl(LogError, sw, " - wrong auth. code");
        return Pcsc::WrongChv;
    }
    switch (sw) {
    case 0x6983:
        LogControl(LogError, sw, " - auth. code blocked");
        return Pcsc::ChvBlocked;
    case 0x6400:
        LogControl(LogError, sw, " - SPE - timeout elapsed");
        return Pcsc::Timeout;
    case 0x6401:
        LogControl(LogWarning, sw, " - SPE - cancelled by user");
        return Pcsc::CancelledByUser;
    case 0x6403:
        LogControl(LogWarning, sw, " - SPE - incorrect MIN/MAX PIN length");
        return Pcsc::CancelledByUser;
    case 0x6B80:
        LogControl(LogError, sw, " - SPE - invalid parameter in passed structure");
        return 22;
    default:
        LogControl(LogError, sw, "");
        return 22;
    }
}

// Sends MANAGE SECURITY ENVIRONMENT (INS 22) with `mode` as P1 and `crt` as P2; `data` is the
// content of the template. The setting lives in the card and affects the signature or decipher
// commands that follow, so it has to come before them.
int Wsc::Mse(MseMode mode, MseCrt crt, const unsigned char* data, unsigned int length) {
    // An environment cut short would select another key or algorithm.
    if (length > kShortMax) {
        LogTooLong("Mse", length);
        return 22;
    }
    unsigned char apdu[5 + 255] = {0x00, 0x22, mode, crt, static_cast<unsigned char>(length)};
    if (length > 0)
        std::memcpy(apdu + 5, data, length);
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, 5 + length, kAuthBuffer, nullptr, nullptr, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

// Restores an environment stored in the card by its number. P1 F3 is the restore form, which takes
// the number in P2 and has no data field.
int Wsc::MseRestore(unsigned char environment) {
    const unsigned char apdu[4] = {0x00, 0x22, 0xF3, environment};
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, sizeof apdu, kAuthBuffer, nullptr, nullptr, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

// Has the card authenticate itself over `data` (INS 88). `responseLength` is passed by address to
// ExchangeInto together with the response buffer.
int Wsc::InternalAuthenticate(const unsigned char* data, unsigned int length, unsigned char* response,
                              unsigned int& responseLength) {
    if (length > kShortMax) {
        LogTooLong("InternalAuthenticate", length);
        return 22;
    }
    unsigned char apdu[5 + 255 + 1] = {0x00, 0x88, 0x00, 0x00, static_cast<unsigned char>(length)};
    if (length > 0)
        std::memcpy(apdu + 5, data, length);
    // Le 00 asks for up to 256 bytes. At 255 data bytes it lands at index 260, the last element of
    // the array.
    apdu[5 + length] = 0x00;
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, 6 + length, kAuthBuffer, response, &responseLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

// Has the card sign, in one of three ways: the hash is sent ahead in its own command (HashFirst),
// the data goes inside the signing command (DataInCommand), or, for other modes, nothing is sent
// and the card signs what it already holds. The key must have been selected beforehand, for
// instance with Mse.
int Wsc::ComputeSignature(const unsigned char* data, unsigned int length, unsigned char* signature,
                          unsigned int& signatureLength, HashPassingMode mode) {
    std::vector<unsigned char> apdu;
    if (mode == HashFirst) {
        // The hash travels in a tag-90 object inside a one-byte Lc.
        if (length > kShortMax - 2) {
            LogTooLong("ComputeSignature", length);
            return 22;
        }
        apdu = {
            0x00, 0x2A, 0x90, 0xA0, static_cast<unsigned char>(length + 2), 0x90, static_cast<unsigned char>(length)};
        apdu.insert(apdu.end(), data, data + length);
        unsigned char answer[kAuthBuffer];
        unsigned int got = sizeof answer;
        unsigned int sw = 0;
        const int rc = Exchange(apdu.data(), static_cast<unsigned int>(apdu.size()), answer, got, sw);
        // If the hash was not accepted, the signing command must not follow: the card would have
        // no hash, or an earlier one, to work on.
        if (rc != 0)
            return rc;
        if (sw != 0x9000) {
            GetCoreLog()->Error("Wsc::SendApdu(PUT_HASH) => SW=0x%04lX", static_cast<unsigned long>(sw));
            return 22;
        }
        apdu.clear();
    }
    if (mode == DataInCommand) {
        // Above 255 bytes the length no longer fits a short Lc, so the command needs a card that
        // takes extended lengths.
        if (length > kShortMax && !m_extendedApdu) {
            GetCoreLog()->Error(
                "Wsc::ComputeSignature() => Does not support extended length encoding but has long "
                "data.");
            return 22;
        }
        if (length > 0xFFFF) {
            LogTooLong("ComputeSignature", length);
            return 22;
        }
        apdu = {0x00, 0x2A, 0x9E, 0x9A};
        // Extended form: a 00 marker and a two-byte length, then a two-byte Le after the data. 300
        // bytes are announced as 00 01 2C. Lc and Le must use the same form, which is why both
        // places test m_extendedApdu.
        if (m_extendedApdu)
            apdu.insert(apdu.end(),
                        {0x00, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
        else
            apdu.push_back(static_cast<unsigned char>(length));
        apdu.insert(apdu.end(), data, data + length);
        if (m_extendedApdu)
            apdu.insert(apdu.end(), {0x00, 0x00});
        else
            apdu.push_back(0x00);
    } else {
        // No data field here, just Le. The short form is a single 00; the extended form needs
        // three bytes, 00 00 00, since without Lc the marker byte belongs to Le.
        apdu = {0x00, 0x2A, 0x9E, 0x9A, 0x00};
        if (m_extendedApdu)
            apdu.insert(apdu.end(), {0x00, 0x00});
    }
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu.data(), static_cast<unsigned int>(apdu.size()), kCryptoBuffer, signature,
                                &signatureLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    GetCoreLog()->Error("Wsc::SendApdu(COMPUTE_DIGITAL_SIGNATURE) => SW=0x%04lX", static_cast<unsigned long>(sw));
    return 22;
}

namespace {

// The PSO DECIPHER data field (ISO/IEC 7816-8 5.9): a padding indicator
// and the cryptogram, or the cryptogram in a 9C object.
std::vector<unsigned char> DecipherField(const unsigned char* cryptogram, unsigned int length,
                                         Wsc::EncryptionScheme scheme) {
    // Stays empty for a scheme that is none of the three handled below.
    std::vector<unsigned char> field;
    if (scheme == Wsc::SchemeRsaPkcs1 || scheme == Wsc::SchemeRsaOaep) {
        // One extra byte for the indicator, which tells the card the padding: 81 for PKCS#1, 85
        // for OAEP. A 256-byte cryptogram gives a 257-byte field.
        field.resize(static_cast<size_t>(length) + 1);
        field[0] = scheme == Wsc::SchemeRsaPkcs1 ? 0x81 : 0x85;
        std::copy(cryptogram, cryptogram + length, field.begin() + 1);
    } else if (scheme == Wsc::SchemeEcdh) {
        const qelstd::QELArray<unsigned char> object = TLVDataObject(TLVTag(0x9C), cryptogram, length).Encode();
        field.assign(object.begin(), object.end());
    }
    return field;
}

// P2 names the form of the data field, so it must agree with DecipherField: A6 for the template
// used with ECDH, 86 for indicator plus cryptogram.
unsigned char DecipherP2(Wsc::EncryptionScheme scheme) {
    return scheme == Wsc::SchemeEcdh ? 0xA6 : 0x86;
}

}  // namespace

// Deciphers with a single extended-length command. It needs m_extendedApdu; DecipherCmdChained
// does the same work with short commands for cards without it.
int Wsc::DecipherCmdExtendedLcLe(const unsigned char* cryptogram, unsigned int length, unsigned char* plain,
                                 unsigned int& plainLength, EncryptionScheme scheme) {
    if (!m_extendedApdu) {
        GetCoreLog()->Error("Wsc::DecipherCmdExtendedLcLe() => Does not support extended length encoding.");
        return 22;
    }
    if (length > kDecipherMax) {
        GetCoreLog()->Error("Wsc::DecipherCmdExtendedLcLe() => cryptogramLength 0x%x ", length);
        return 22;
    }
    // The length sent is that of the built field, not of the cryptogram: 256 RSA bytes become 257
    // and are announced as 00 01 01.
    const std::vector<unsigned char> field = DecipherField(cryptogram, length, scheme);
    std::vector<unsigned char> apdu = {0x00,
                                       0x2A,
                                       0x80,
                                       DecipherP2(scheme),
                                       0x00,
                                       static_cast<unsigned char>(field.size() >> 8),
                                       static_cast<unsigned char>(field.size())};
    apdu.insert(apdu.end(), field.begin(), field.end());
    apdu.insert(apdu.end(), {0x00, 0x00});
    unsigned int sw = 0;
    const int rc =
        ExchangeInto(apdu.data(), static_cast<unsigned int>(apdu.size()), kCryptoBuffer, plain, &plainLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

// Deciphers with a chain of short commands. The card collects the pieces and answers with the
// plain text to the last one, so the pieces must go out in order and with nothing sent between
// them.
int Wsc::DecipherCmdChained(const unsigned char* cryptogram, unsigned int length, unsigned char* plain,
                            unsigned int& plainLength, EncryptionScheme scheme) {
    const std::vector<unsigned char> field = DecipherField(cryptogram, std::min(length, kDecipherMax), scheme);
    if (field.empty())
        return 0;
    // ISO/IEC 7816-4 5.1.1.1: CLA bit 5 announces that more pieces follow.
    for (size_t at = 0; at < field.size();) {
        const size_t piece = std::min<size_t>(kChainPiece, field.size() - at);
        // A 513-byte field goes out as 224, 224 and 65 bytes with CLA 10, 10 and 00. A field of
        // exactly 224 bytes is a single command with CLA 00, and no empty piece follows.
        const bool last = at + piece == field.size();
        std::vector<unsigned char> apdu = {static_cast<unsigned char>(last ? 0x00 : 0x10), 0x2A, 0x80,
                                           DecipherP2(scheme), static_cast<unsigned char>(piece)};
        apdu.insert(apdu.end(), field.begin() + static_cast<long>(at), field.begin() + static_cast<long>(at + piece));
        // Le goes with the last piece alone, as earlier ones return no data; for the same reason
        // they are given no output buffer.
        if (last)
            apdu.push_back(0x00);
        unsigned int sw = 0;
        const int rc = ExchangeInto(apdu.data(), static_cast<unsigned int>(apdu.size()), kCryptoBuffer,
                                    last ? plain : nullptr, last ? &plainLength : nullptr, sw);
        if (rc != 0)
            return rc;
        // A refused piece ends the chain at once, since the card could not join the later pieces
        // into a complete field.
        if (sw != 0x9000) {
            LogSw(sw, "");
            return 22;
        }
        at += piece;
    }
    return 0;
}

// Lc 07 covers the B6 template, whose 5 bytes hold the 84 object with the 3-byte reference 80,
// keyNumber, 00.
int Wsc::TerminateKey(unsigned char keyNumber) {
    // TERMINATE for the key named in a DST template (84: key reference).
    const unsigned char apdu[12] = {0x00, 0xE6, 0x21, 0x00, 0x07, 0xB6, 0x05, 0x84, 0x03, 0x80, keyNumber, 0x00};
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, sizeof apdu, kAuthBuffer, nullptr, nullptr, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    // Any other word, a refused access (6982) included, is a failed command:
    // unlike the PIN commands, TERMINATE does not tell access apart.
    LogSw(sw, "");
    return 22;
}

// For callers that do not need the public key: passes a dummy buffer with length 0.
int Wsc::GenerateAsymKeyPair(GenerateAsymKeyPairMode mode, GenerateAsymKeyPairFlag flag) {
    unsigned char none[1];
    unsigned int length = 0;
    return GenerateAsymKeyPair(mode, flag, none, length);
}

int Wsc::GenerateAsymKeyPair(GenerateAsymKeyPairMode mode, GenerateAsymKeyPairFlag flag, unsigned char* response,
                             unsigned int& responseLength) {
    // P1 combines mode and flag bitwise. The three bytes after P2 are an extended Le of 00 00 00,
    // without a data field.
    unsigned char apdu[7] = {0x00, 0x46, static_cast<unsigned char>(mode | flag), 0x00, 0x00, 0x00, 0x00};
    // The two generate-and-read modes send the full 7 bytes to ask for the key in the answer;
    // other modes stop after P2 and request no data.
    const unsigned int size = mode == GenerateAndReadKey || mode == GenerateAndReadKeyAlt ? 7 : 4;
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, size, kKeyBuffer, response, &responseLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

}  // namespace Cardloft::Core
