/*
 * Authenticates the terminal and a smart card to each other with AES keys and derives the keys and
 * start counter for secure messaging. Authenticate() uses the card serial in m_snIcc, reading it
 * first if PreLoadCardNumber() has not done so, then trades random numbers and key shares in one
 * encrypted and MACed message each way, and checks the card's echo before deriving session keys.
 * The long-term keys come from the configuration through the two derived constructors; a missing
 * or malformed one is an empty array, noticed when Authenticate() starts. Commands go through
 * Send(), and refused commands or wrong answers leave through Fail() as WscError.
 */
#include "QELCardloftCore/Authenticator.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Random.h"
#include "QELCardloftCore/WinSCard.h"
#include "QELCardloftCore/Wsc.h"
#include "iso7816/WscPrivate.h"

namespace Cardloft::Core {
namespace {

using Bytes = qelstd::QELArray<unsigned char>;

constexpr size_t kKeyLength = 16;     // AES-128
constexpr size_t kSerialLength = 8;   // SN.IFD, and the part of SN.ICC used
constexpr size_t kRandomLength = 16;  // RND.IFD, RND.ICC
constexpr size_t kShareLength = 32;   // K.IFD, K.ICC
// 16 + 8 + 16 + 8 + 32 = 80 bytes, exactly five AES blocks, which is why the exchange can run
// without padding.
constexpr size_t kCryptogramLength = 80;
constexpr size_t kMacLength = 16;
constexpr unsigned int kResponseBuffer = 264;
constexpr unsigned int kStatusOk = 0x9000;
constexpr int kUnexpectedStatus = 22;

const unsigned char kSelectMf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const unsigned char kReadSnIcc[] = {0x00, 0xB0, 0x82, 0x00, 0x00};
// The last byte, 0x10, asks for 16 bytes, the kRandomLength that Authenticate() insists on.
const unsigned char kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x10};
// MSE SET for mutual authentication: key reference 83 01 21, algorithm
// 89 02 32 12 (ISO/IEC 7816-4 7.5.11, the card's AES key-transport scheme).
const unsigned char kMseSet[] = {0x00, 0x22, 0x81, 0xA4, 0x07, 0x83, 0x01, 0x21, 0x89, 0x02, 0x32, 0x12};
// Header and Lc only. Lc 0x60 is 96, the 80 bytes of cryptogram plus 16 of MAC that Authenticate()
// appends, so it must change together with those lengths.
const unsigned char kMutualAuthenticate[] = {0x00, 0x82, 0x00, 0x00, 0x60};

const char kNotConfigured[] = "Device authentication keys are not configured.";

// A fixed-size secret that is wiped when it goes out of scope.
template <size_t N>
struct Secret {
    unsigned char bytes[N] = {};
    // OPENSSL_cleanse instead of memset, because a compiler may drop a memset on memory that is
    // about to die.
    ~Secret() { OPENSSL_cleanse(bytes, N); }
    unsigned char* data() { return bytes; }
    const unsigned char* data() const { return bytes; }
};

void Wipe(Bytes& bytes) {
    if (bytes.GetSize() > 0)
        OPENSSL_cleanse(bytes.GetData(), bytes.GetSize());
}

// Holds a reference, so declare it after the array it guards: destruction runs in reverse order,
// and the wipe then still finds the array alive, also when an exception leaves the scope.
struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { Wipe(bytes); }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of DeviceAuth:<name> as `length` bytes; empty when it is
// missing or is not exactly 2 * length hex digits.
Bytes ConfiguredBytes(const char* name, size_t length) {
    const std::string key = std::string("DeviceAuth:") + name;
    const char* text = GetConfigCore()->GetString(key.c_str(), nullptr);
    // For length 16 the text must have 32 characters. Checking this first keeps the reads at 2 * i
    // + 1 inside the string.
    if (!text || std::strlen(text) != 2 * length)
        return Bytes();
    Bytes value(length, 0);
    for (size_t i = 0; i < length; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // The digits converted so far may already be part of a key.
            Wipe(value);
            return Bytes();
        }
        // For example "3a" gives 3 << 4 | 10 = 0x3A.
        value[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return value;
}

// Does not report unusable keys. They come back empty, and the size check at the start of
// Authenticate() rejects them.
StarcosAuthenticatorParams ConfiguredKeys(const char* macName, const char* encName) {
    StarcosAuthenticatorParams params;
    params.macKey = ConfiguredBytes(macName, kKeyLength);
    params.encKey = ConfiguredBytes(encName, kKeyLength);
    return params;
}

// `record` goes to the log and `message` into the exception. The status word is logged just for
// kUnexpectedStatus; with other codes `sw` is ignored.
[[noreturn]] void Fail(int code, const char* function, const char* record, const char* message, unsigned int sw = 0) {
    GetCoreLog()->Error("StarcosAuthenticator::%s() : %s", function, record);
    if (code == kUnexpectedStatus)
        WscPrivate::LogSw(sw, "");
    throw WscError(code, message);
}

// One command of the exchange through Wsc::SendApdu, expecting 90 00.
// Returns the command result; `answer` receives the response data.
int Send(Wsc& wsc, const unsigned char* command, unsigned int length, Bytes& answer, unsigned int& sw) {
    unsigned char response[kResponseBuffer];
    unsigned int responseLength = sizeof response;
    // Gives the caller a defined value to pass to Fail() even if the call ends without setting
    // one.
    sw = kStatusOk;
    const int rc = wsc.SendApdu(command, length, response, responseLength, sw);
    // On failure `answer` keeps its former content, so callers must look at the return code first.
    if (rc == 0)
        answer = Bytes(response, responseLength);
    OPENSSL_cleanse(response, sizeof response);
    return rc;
}

// The first 16 bytes of SHA-1(K || counter), counter big-endian (the key
// derivation of EN 14890 for session keys).
Bytes DeriveKey(const unsigned char* k, unsigned char counter) {
    // Secret starts zeroed, so setting the last byte is enough for a big-endian counter: 1 becomes
    // 00 00 00 01 behind the 32 bytes of K.
    Secret<kShareLength + 4> input;
    std::memcpy(input.data(), k, kShareLength);
    input.bytes[kShareLength + 3] = counter;
    HashSha1 hash(input.data(), sizeof input.bytes);
    // SHA-1 yields 20 bytes; the last four are dropped to get an AES-128 key.
    Bytes key(hash.GetHash(), kKeyLength);
    Secret<20> digest;
    hash.SetHash(digest.data());  // leaves no copy of the key material in the hash object
    return key;
}

}  // namespace

WscError::WscError(int code, const char* message) : std::runtime_error(message), m_code(code) {}

SecureMessagingKeys::~SecureMessagingKeys() {
    Wipe(ssc);
}

Authenticator::~Authenticator() = default;

StarcosAuthenticator::StarcosAuthenticator(Wsc& wsc, StarcosAuthenticatorParams params)
    : m_macKey(std::move(params.macKey)), m_encKey(std::move(params.encKey)), m_wsc(wsc) {}

StarcosAuthenticator::~StarcosAuthenticator() {
    Wipe(m_macKey);
    Wipe(m_encKey);
}

// The master file is selected first because READ BINARY addresses its file relative to the current
// directory. m_snIcc is replaced only after both commands succeed, so a failure leaves the earlier
// value in place.
void StarcosAuthenticator::Read_EF_SN_ICC() {
    Bytes answer;
    unsigned int sw = 0;
    int rc = Send(m_wsc, kSelectMf, sizeof kSelectMf, answer, sw);
    if (rc != 0)
        Fail(rc, "Read_EF_SN_ICC", "Select MF failed.", "Select MF failed", sw);
    rc = Send(m_wsc, kReadSnIcc, sizeof kReadSnIcc, answer, sw);
    if (rc != 0)
        Fail(rc, "Read_EF_SN_ICC", "Read Binary EF.SN.ICC failed.", "Read Binary EF.SN.ICC failed", sw);
    m_snIcc.assign(answer.begin(), answer.end());
}

// Optional step ahead of Authenticate(), which skips the read once m_snIcc is filled. Only
// WscError becomes a return code; other exceptions pass through.
int32_t StarcosAuthenticator::PreLoadCardNumber() {
    try {
        Read_EF_SN_ICC();
        return 0;
    } catch (const WscError& error) {
        return error.GetCode();
    }
}

// Each failed step throws, so keys are returned only after the card has shown that it holds both
// long-term keys.
SecureMessagingKeys StarcosAuthenticator::Authenticate() {
    const Bytes snIfd = ConfiguredBytes("SnIfd", kSerialLength);
    // Checked before the first command, so an incomplete configuration sends nothing to the card.
    // The fixed-length copy of SN.IFD below also depends on it.
    if (m_macKey.GetSize() != kKeyLength || m_encKey.GetSize() != kKeyLength || snIfd.GetSize() != kSerialLength)
        Fail(Pcsc::InternalError, "Authenticate", kNotConfigured, kNotConfigured);

    // 1. The serial: the last 8 bytes of EF.SN.ICC.
    if (m_snIcc.empty())
        Read_EF_SN_ICC();
    // Without this check the subtraction below would point in front of the buffer.
    if (m_snIcc.size() < kSerialLength)
        Fail(Pcsc::SecurityViolation, "Authenticate", "Insufficient length of SN.ICC.",
             "Insufficient length of SN.ICC");
    // With a 10-byte file the serial starts at offset 2. The pointer refers into m_snIcc, which
    // must stay unchanged until the echo check.
    const unsigned char* snIcc = m_snIcc.data() + m_snIcc.size() - kSerialLength;

    // 2. RND.ICC.
    Bytes rndIcc;
    unsigned int sw = 0;
    int rc = Send(m_wsc, kGetChallenge, sizeof kGetChallenge, rndIcc, sw);
    if (rc != 0)
        Fail(rc, "Authenticate", "Command GET CHALLENGE failed.", "Command GET CHALLENGE failed", sw);
    // The length must be exact: 16 bytes are copied into S, and the last 8 later start the send
    // sequence counter.
    if (rndIcc.GetSize() != kRandomLength)
        Fail(Pcsc::SecurityViolation, "Authenticate", "Incorrect length of RND.ICC.", "Incorrect length of RND.ICC");

    // 3. and 4. S = RND.IFD || SN.IFD || RND.ICC || SN.ICC || K.IFD.
    Secret<kCryptogramLength> s;
    // Offsets in S: RND.IFD 0, SN.IFD 16, RND.ICC 24, SN.ICC 40, K.IFD 48. rndIfd and kIfd point
    // into `s`, so they need no wiping of their own, but `s` must live until the counter is built
    // at the end.
    unsigned char* rndIfd = s.data();
    unsigned char* kIfd = s.data() + 48;
    if (!Random::RAND_bytes(rndIfd, kRandomLength) || !Random::RAND_bytes(kIfd, kShareLength))
        Fail(Pcsc::InternalError, "Authenticate", "Generation of random numbers RND_IFD and KEY_IFD failed.",
             "Generation of random numbers RND_IFD and KEY_IFD failed");
    std::memcpy(s.data() + 16, snIfd.GetData(), kSerialLength);
    std::memcpy(s.data() + 24, rndIcc.GetData(), kRandomLength);
    std::memcpy(s.data() + 40, snIcc, kSerialLength);

    // 5.
    Bytes none;
    // Tells the card which key and algorithm MUTUAL AUTHENTICATE is to use, so it has to come
    // before that command.
    rc = Send(m_wsc, kMseSet, sizeof kMseSet, none, sw);
    if (rc != 0)
        Fail(rc, "Authenticate", "Command MSE SET failed.", "Command MSE SET failed", sw);

    // 6. E.IFD and M.IFD under the authentication keys (zero IV, no padding).
    AES encCipher(Cipher::CBC, m_encKey, Bytes());
    // The value 1 switches OpenSSL's padding off in Cipher::Perform(). With padding on, the 80
    // bytes would grow to 96 and no longer match the command's layout.
    encCipher.m_padding = 1;
    AES macCipher(Cipher::CBC, m_macKey, Bytes());
    // One object serves both directions: Compute() restarts with the same key, first for M.IFD and
    // later for M.ICC. Both MACs cover the ciphertext, not the plaintext.
    CMAC mac(macCipher);
    const Bytes eIfd = encCipher.Encrypt(s.data(), kCryptogramLength);
    const Bytes mIfd = mac.Compute(eIfd);

    // 7. MUTUAL AUTHENTICATE with E.IFD || M.IFD and Le 00.
    unsigned char command[sizeof kMutualAuthenticate + kCryptogramLength + kMacLength + 1];
    // 5 + 80 + 16 + 1 = 102 bytes in total.
    std::memcpy(command, kMutualAuthenticate, sizeof kMutualAuthenticate);
    std::memcpy(command + sizeof kMutualAuthenticate, eIfd.GetData(), kCryptogramLength);
    std::memcpy(command + sizeof kMutualAuthenticate + kCryptogramLength, mIfd.GetData(), kMacLength);
    command[sizeof command - 1] = 0x00;
    Bytes answer;
    rc = Send(m_wsc, command, sizeof command, answer, sw);
    if (rc != 0)
        Fail(rc, "Authenticate", "Command MUTUAL AUTHENTICATE failed.", "Command MUTUAL AUTHENTICATE failed", sw);
    // The MAC comparison and the decryption below read fixed offsets and rely on exactly 96 bytes.
    if (answer.GetSize() != kCryptogramLength + kMacLength)
        Fail(Pcsc::SecurityViolation, "Authenticate", "MUTUAL AUTHENTICATE: Wrong length of response APDU.",
             "MUTUAL AUTHENTICATE: Wrong length of response APDU");

    // 8. M.ICC, compared in constant time before anything is deciphered.
    const Bytes mIcc = mac.Compute(answer.GetData(), kCryptogramLength);
    if (CRYPTO_memcmp(mIcc.GetData(), answer.GetData() + kCryptogramLength, kMacLength) != 0)
        Fail(Pcsc::SecurityViolation, "Authenticate",
             "MUTUAL AUTHENTICATE: MAC value contained in response APDU is incorrect.",
             "MAC value contained in response APDU is incorrect");

    // 9. R = RND.ICC || SN.ICC || RND.IFD || SN.IFD || K.ICC.
    Bytes r = encCipher.Decrypt(answer.GetData(), kCryptogramLength);
    // R contains the card's key share, so it is wiped on each way out, including a failed echo
    // check.
    const WipeOnExit wipeR{r};
    // The card answers with the two halves swapped against S, its own random number and serial
    // first. The echoed RND.IFD shows that the answer was made for this run and is not an old one.
    const struct {
        size_t offset;
        const unsigned char* expected;
        size_t length;
        const char* record;
        const char* message;
    } echoes[] = {
        {0, rndIcc.GetData(), kRandomLength, "MUTUAL AUTHENTICATE: RND.ICC in card's response is incorrect.",
         "RND.ICC in card's response is incorrect"},
        {16, snIcc, kSerialLength, "MUTUAL AUTHENTICATE: SN.ICC in card's response is incorrect.",
         "MUTUAL AUTHENTICATE: SN.ICC in card's response is incorrect"},
        {24, rndIfd, kRandomLength, "MUTUAL AUTHENTICATE: RND.IFD in card's response is incorrect.",
         "MUTUAL AUTHENTICATE: RND.IFD in card's response is incorrect"},
        {40, snIfd.GetData(), kSerialLength, "MUTUAL AUTHENTICATE: SN.IFD in card's response is incorrect.",
         "SN.IFD in card's response is incorrect"},
    };
    for (const auto& echo : echoes) {
        if (CRYPTO_memcmp(r.GetData() + echo.offset, echo.expected, echo.length) != 0)
            Fail(Pcsc::SecurityViolation, "Authenticate", echo.record, echo.message);
    }

    // 10. and 11. K = K.IFD xor K.ICC; the session keys from SHA-1.
    Secret<kShareLength> k;
    // K.ICC sits at offset 48 of R, just as K.IFD does in S. The XOR makes the result depend on
    // both shares.
    for (size_t i = 0; i < kShareLength; ++i)
        k.bytes[i] = static_cast<unsigned char>(kIfd[i] ^ r[48 + i]);
    // Counter 1 gives the encryption key and 2 the MAC key, so the two differ although both come
    // from the same K.
    Bytes encKey = DeriveKey(k.data(), 1);
    const WipeOnExit wipeEncKey{encKey};
    Bytes macKey = DeriveKey(k.data(), 2);
    const WipeOnExit wipeMacKey{macKey};

    // 12. and 13.
    SecureMessagingKeys keys;
    AES sessionCipher(Cipher::CBC, encKey, Bytes());
    sessionCipher.m_padding = 1;
    // Copying a Cipher carries over key, IV and m_padding but not the OpenSSL contexts, so the
    // padding has to be set before the copy.
    keys.cipher.reset(new AES(sessionCipher));
    keys.mac.reset(new CMAC(AES(Cipher::CBC, macKey, Bytes())));
    // The counter starts as the last 8 bytes of RND.ICC followed by the last 8 of RND.IFD. That is
    // 16 bytes, one AES block, so SecureMessagingProvider adds no leading zeros.
    keys.ssc = Bytes(rndIcc.GetData() + 8, 8);
    keys.ssc.GetVector().insert(keys.ssc.end(), rndIfd + 8, rndIfd + 16);
    return keys;
}

// The two keys are read once, at construction, whereas SnIfd is read again in each Authenticate().
Starcos35eSignAuthenticator::Starcos35eSignAuthenticator(Wsc& wsc)
    : StarcosAuthenticator(wsc, ConfiguredKeys("SC35eSignMacKey", "SC35eSignEncKey")) {}

Starcos37Authenticator::Starcos37Authenticator(Wsc& wsc)
    : StarcosAuthenticator(wsc, ConfiguredKeys("SC37MacKey", "SC37EncKey")) {}

}  // namespace Cardloft::Core
