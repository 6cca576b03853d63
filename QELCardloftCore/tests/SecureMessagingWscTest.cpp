// Device authentication and the secure-messaging command layer through the
// test binary's pcscd against the software ISO cards, whose card side of
// the authentication and of secure messaging is written over OpenSSL EVP
// directly: the keys and counter both sides derive, every failure of the
// authentication with its log records and code, and the command layer's
// commands wrapped and unwrapped, checked in the card's own log of the
// commands it received and unwrapped.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Authenticator.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/SecureMessagingWsc.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::VpcdReader;
using Layer = SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>;
using Spoil = IsoCard::Spoil;

// Slot 0 of this reader holds the T=0 card and slot 1 the T=1 card. Every place that opens a layer
// picks the slot from the test parameter, so the slot number, the card from CardOf() and the T=1
// flag handed to the layer must stay in step.
const VpcdReader kReader{"Tolvane SM Card", 0x9D51};
// The call runs during static initialisation, before main() and so before any test. Objects of one
// source file are initialised in the order they are written, so kReader has to stay above this
// line.
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);
// Both protocols are offered for either card, and the card in the slot settles which one is used.
// A test that needs a given protocol gets it by choosing the slot, not by narrowing this mask.
constexpr unsigned int kProtocols = Pcsc::ProtocolT0 | Pcsc::ProtocolT1;

using cardloft_testing::kTestAuthEncKey;
using cardloft_testing::kTestAuthMacKey;
using cardloft_testing::kTestSnIcc;
constexpr uint16_t kDf = 0x5000;
// This file lies inside kDf, so it can be selected by its identifier only once the DF is current.
// SelectBinary() keeps that order.
constexpr uint16_t kBinary = 0x5001;
constexpr int kPin = 0x81;
const Bytes kPinValue{'7', '3', '9', '1', '4', '6'};

Bytes Hex(const std::string& hex) {
    // FromHex() returns the raw bytes in a std::string. Copying them into unsigned char keeps the
    // bit patterns, so "D2" becomes 0xD2 even where char is signed.
    const std::string raw = tolvane_testing::FromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

std::string HexOf(const qelstd::QELArray<unsigned char>& bytes) {
    // The same upper-case form as the overload above, so that an array of the code under test and
    // a byte vector of the card can be compared as strings and a mismatch is printed readably.
    return tolvane_testing::HexUpper(bytes.GetData(), bytes.GetSize());
}

// The values wrap after 0xFF, so the byte at offset n of Counting(300) is n modulo 256. A read of
// 32 bytes at 0x10 must therefore equal Counting(0x20, 0x10), which shows a wrong offset as well
// as wrong data.
Bytes Counting(size_t length, unsigned char start = 0) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(start + i);
    return bytes;
}

// CMAC over AES-128 straight from OpenSSL.
std::string CmacHex(const Bytes& key, const Bytes& data) {
    qelssl::Owner<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    // A failed fetch gives a null context instead of a call on a null MAC, and the check further
    // down then turns it into the failure text.
    qelssl::Owner<EVP_MAC_CTX> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // A writable array is used because OSSL_PARAM_construct_utf8_string takes a non-const char
    // pointer. The size 0 passed with it makes OpenSSL measure the string itself.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[16];
    size_t length = 0;
    // The calls must run in the order init, update, final, and || stops at the first failure. The
    // text returned then is not hexadecimal, so it can never equal a real MAC and the comparison
    // in the test fails.
    if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params) ||
        !EVP_MAC_update(ctx.get(), data.data(), data.size()) || !EVP_MAC_final(ctx.get(), out, &length, sizeof out))
        return "CMAC failed";
    return HexOf(Bytes(out, out + length));
}

// The session MAC of `keys` as the card's MAC key gives it.
void ExpectMacKey(SecureMessagingKeys& keys, const Bytes& key) {
    // 37 bytes are two full AES blocks and 5 bytes more, so the MAC has to pad its last block. The
    // key itself is not read from the MAC object: two equal MACs over the same message stand for
    // equal keys.
    const Bytes message = Counting(37, 3);
    EXPECT_EQ(HexOf(keys.mac->Compute(message.data(), message.size())), CmacHex(key, message));
}

const std::string kNoKeys = "[DeviceAuth]\n";
// The 3.7 MAC key one digit short, and the encryption key with a non-hex
// digit.
const std::string kShortKey = std::string("[DeviceAuth]\nSC37MacKey = ") + std::string(kTestAuthMacKey).substr(1) +
                              "\nSC37EncKey = " + kTestAuthEncKey + "\nSnIfd = " + cardloft_testing::kTestSnIfd + "\n";
// Replacing one digit by one letter keeps the length, so this key is wrong by its character alone,
// while kShortKey is wrong by its length alone.
const std::string kNonHexKey = std::string("[DeviceAuth]\nSC37MacKey = ") + kTestAuthMacKey +
                               "\nSC37EncKey = " + std::string(kTestAuthEncKey).replace(5, 1, "G") +
                               "\nSnIfd = " + cardloft_testing::kTestSnIfd + "\n";

enum class Kind { T0, T1 };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    // The result becomes the suffix of the test name, where gtest accepts only letters, digits and
    // underscores.
    return info.param == Kind::T0 ? "T0" : "T1";
}

IsoCard& CardOf(Kind kind) {
    // IsoCards() is dereferenced unchecked, so the rig must be up before this is called.
    // TearDown() tests the pointer first because gtest runs it even when SetUp() ended early.
    return kind == Kind::T0 ? cardloft_testing::IsoCards()->t0 : cardloft_testing::IsoCards()->t1;
}

// EF.SN.ICC at short identifier 2 under the MF, a DF with a 300-byte file
// and a PIN; the card knows the test keys.
void LayOut(IsoCard& card, const std::string& snIccHex = kTestSnIcc) {
    // Resetting the card and dropping the prepared answers comes first, so nothing of an earlier
    // test or table row remains. A refusal or spoil must therefore be set after LayOut(), never
    // before it.
    card.Reset();
    card.ClearAnswers();
    cardloft_testing::EnableDeviceAuth(card, snIccHex);
    card.AddDf(IsoCard::kMasterFile, kDf, Hex("D27600006601"));
    // 300 bytes are more than one short READ BINARY can return (256), so reading the file whole
    // takes several commands.
    card.AddTransparent(kDf, kBinary, Counting(300), IsoCard::kNoPin, 1);
    card.AddPin(kPin, kPinValue, 3);
    // Both logs are emptied last, so a test sees only the commands sent after the card was laid
    // out.
    card.ClearLog();
    card.ClearPlainCommands();
}

// Gives the commands as they crossed the interface: wrapped when a session is open, and with the
// extra commands T=0 needs. Plain() gives the same traffic after the card unwrapped it. A read
// under the session thus shows as 0CB00010... here and as 00B0001020 there.
std::vector<std::string> Wire(IsoCard& card) {
    std::vector<std::string> hex;
    for (const Bytes& command : card.Commands())
        hex.push_back(HexOf(command));
    return hex;
}

std::vector<std::string> Plain(IsoCard& card) {
    std::vector<std::string> hex;
    for (const Bytes& command : card.PlainCommands())
        hex.push_back(HexOf(command));
    return hex;
}

class SecureMessagingWscTest : public ::testing::TestWithParam<Kind> {
protected:
    // The settings are written before Load() reads them, and the card is laid out before the layer
    // connects. A failed assertion in Open() leaves only Open(), but gtest skips the test body
    // after a fatal failure in SetUp().
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        m_settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
        GetConfigCore()->Load();
        LayOut(Card());
        Open();
    }
    void TearDown() override {
        // The layer goes first, so that the connection is gone before the card and the
        // configuration are touched.
        m_wsc.reset();
        if (cardloft_testing::IsoCards())
            Card().ClearAnswers();
        GetConfigCore()->Load();
    }
    // The log messages written since `from` lines.
    std::vector<std::string> MessagesSince(size_t from) const {
        const std::vector<std::string> all = m_log.Messages();
        // The start is capped at the size of the log, because an iterator beyond the end would be
        // undefined behaviour. A `from` larger than the log gives an empty list.
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }

    // Builds a new layer, so no session of the previous one carries over. The assignment destroys
    // the old layer before Open() is called on the new one, which matters because both use the
    // same slot.
    void Open() {
        const std::string reader = kReader.Slot(GetParam() == Kind::T0 ? 0 : 1);
        m_wsc = std::make_unique<Layer>(std::make_unique<CardConnectionManagerReaderName>(reader.c_str()),
                                        GetParam() == Kind::T1);
        ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
    }
    // Authenticates and forgets the commands.
    void StartSession() {
        // An assertion that fails here ends this helper only, and the calling test goes on. The
        // layer must already be open. The commands of the authentication are forgotten, so the
        // next entry in either log belongs to the test.
        ASSERT_EQ(m_wsc->Authenticate(), 0);
        ASSERT_TRUE(m_wsc->IsSecureMessagingSessionOpen());
        Forget();
    }
    // READ BINARY of 32 bytes at 0x10 of the 300-byte file.
    int ReadSome(Bytes& out) {
        unsigned char data[64];
        unsigned int length = sizeof data;
        const int rc = m_wsc->ReadBinary(0x10, 0x20, data, length);
        // `length` is used only after success. On an error `out` becomes empty, so stale bytes of
        // an earlier read cannot satisfy a comparison.
        out.assign(data, data + (rc == 0 ? length : 0));
        return rc;
    }
    IsoCard& Card() { return CardOf(GetParam()); }
    void Forget() {
        Card().ClearLog();
        Card().ClearPlainCommands();
    }
    // SELECT of the DF and its file without answer.
    void SelectBinary() {
        // The DF has to be selected before the file in it. With a session open both commands are
        // wrapped and move the counter on both sides, so tests call Forget() afterwards when they
        // look at the first logged command.
        unsigned char none[4];
        unsigned int length = sizeof none;
        ASSERT_EQ(m_wsc->SelectFile(kDf, Wsc::SelChildDf, Wsc::SelNoResponse, none, length), 0);
        // The length is read as the buffer size and written as the answer length, so it is set
        // again before the second call.
        length = sizeof none;
        ASSERT_EQ(m_wsc->SelectFile(kBinary, Wsc::SelEf, Wsc::SelNoResponse, none, length), 0);
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<Layer> m_wsc;
};

// Each TEST_P below runs twice, once per protocol, and asks GetParam() where the commands on the
// wire differ.
INSTANTIATE_TEST_SUITE_P(Cards, SecureMessagingWscTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

TEST_P(SecureMessagingWscTest, AuthenticationAgreesWithTheCardOnKeysAndCounter) {
    // The authenticator's own result first: its commands go in plain.
    SecureMessagingKeys keys = m_wsc->GetAuthenticator()->Authenticate();
    // T=0 re-reads with the length the card names (6C0C), sends the
    // case-4 command without its Le and fetches the answer (61 60).
    std::vector<std::string> wire = Wire(Card());
    ASSERT_FALSE(wire.empty());
    // On T=0 the last command is the GET RESPONSE that fetches the 0x60 answer bytes, so the
    // MUTUAL AUTHENTICATE is the one before it. On T=1 it is the last itself.
    const std::string mutual = wire.back() == "00C0000060" ? wire[wire.size() - 2] : wire.back();
    EXPECT_EQ(mutual.substr(0, 10), "0082000060");
    // Five header bytes and 0x60 = 96 data bytes make 101 bytes or 202 digits. T=1 adds the Le
    // byte, which gives 204.
    EXPECT_EQ(mutual.size(), GetParam() == Kind::T0 ? 202u : 204u);
    // This command carries fresh random values and cannot be compared literally. It is taken out
    // so that the rest of the sequence can be checked exactly.
    wire.erase(std::find(wire.begin(), wire.end(), mutual));
    // P1 82 is the short-identifier form of READ BINARY: the top bit set, with identifier 2 in the
    // low bits. No SELECT of the file is therefore sent.
    const std::vector<std::string> t0{"00A4000C023F00",           "00B0820000", "00B082000C", "0084000010",
                                      "002281A40783012189023212", "00C0000060"};
    const std::vector<std::string> t1{"00A4000C023F00", "00B0820000", "0084000010", "002281A40783012189023212"};
    EXPECT_EQ(wire, GetParam() == Kind::T0 ? t0 : t1);
    EXPECT_EQ(HexOf(Bytes(m_wsc->GetAuthenticator()->GetSnIcc())), kTestSnIcc);

    // The state is copied, so `card` still holds the first session's keys after the second
    // authentication has replaced them on the card.
    const IsoCard::Session card = Card().SessionState();
    ASSERT_TRUE(Card().SessionOpen());
    EXPECT_EQ(HexOf(keys.cipher->GetKey()), HexOf(card.encKey));
    ExpectMacKey(keys, card.macKey);
    EXPECT_EQ(HexOf(keys.ssc), HexOf(card.ssc));
    EXPECT_EQ(keys.cipher->m_padding, 1);
    EXPECT_EQ(keys.cipher->GetIVLength(), 16);

    // A second authentication reuses SN.ICC and draws fresh values.
    Forget();
    SecureMessagingKeys again = m_wsc->GetAuthenticator()->Authenticate();
    // SELECT MF and the read of SN.ICC are gone. What remains is GET CHALLENGE, MSE SET and MUTUAL
    // AUTHENTICATE, plus the GET RESPONSE on T=0.
    EXPECT_EQ(Wire(Card()).size(), GetParam() == Kind::T0 ? 4u : 3u);
    EXPECT_NE(HexOf(again.cipher->GetKey()), HexOf(keys.cipher->GetKey()));
    EXPECT_NE(HexOf(again.cipher->GetKey()), HexOf(Bytes(card.encKey)));
    ExpectMacKey(again, Card().SessionState().macKey);
    EXPECT_NE(HexOf(again.ssc), HexOf(keys.ssc));
    EXPECT_EQ(HexOf(again.ssc), HexOf(Card().SessionState().ssc));
}

TEST_P(SecureMessagingWscTest, SessionWrapsEveryCommandAndAuthenticatesOnce) {
    // Without a session the command goes to the card unchanged.
    unsigned char answer[300];
    unsigned int length = sizeof answer;
    const unsigned char select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    ASSERT_EQ(m_wsc->SendApduCore(select, sizeof select, answer, length, 0x9000), 0);
    EXPECT_EQ(Wire(Card()), std::vector<std::string>{"00A4000C023F00"});

    ASSERT_EQ(m_wsc->Authenticate(), 0);
    ASSERT_TRUE(m_wsc->IsSecureMessagingSessionOpen());
    // The card's counter is kept from here to show that a second Authenticate() on an open session
    // returns 0 without sending anything: no command arrives and the counter does not move.
    const std::string ssc = HexOf(Card().SessionState().ssc);
    Forget();
    EXPECT_EQ(m_wsc->Authenticate(), 0);
    EXPECT_TRUE(Wire(Card()).empty());
    EXPECT_EQ(HexOf(Card().SessionState().ssc), ssc);

    // A case-2 command on the wire: 0C B0 00 00 15 97 01 20 8E 10 <MAC>
    // and Le 00 (T=0 leaves the Le byte off a case-4 command).
    SelectBinary();
    Forget();
    unsigned char data[64];
    unsigned int dataLength = sizeof data;
    ASSERT_EQ(m_wsc->ReadBinary(0x10, 0x20, data, dataLength), 0);
    EXPECT_EQ(HexOf(Bytes(data, data + dataLength)), HexOf(Counting(0x20, 0x10)));
    const std::string wire = Wire(Card()).at(0);
    EXPECT_EQ(wire.substr(0, 20), "0CB00010159701208E10");
    // The sum is 5 bytes of header and Lc, 3 bytes of the 97 object and 18 of the 8E object with
    // its 16-byte MAC. Lc 0x15 = 21 is the 3 + 18. T=1 appends the Le byte, so the command has 27
    // bytes there and 26 on T=0.
    EXPECT_EQ(wire.size(), 2u * (5 + 3 + 18 + (GetParam() == Kind::T0 ? 0 : 1)));
    EXPECT_EQ(Plain(Card()), std::vector<std::string>{"00B0001020"});
}

// One failure of the authentication: how the card is set up, the code,
// the log records (after "StarcosAuthenticator::") and the exception text.
struct AuthFailure {
    const char* name;
    std::string snIcc;
    // May be empty, in which case the card answers normally and the failure comes from the
    // settings or from the SN.ICC file.
    std::function<void(IsoCard&)> spoil;
    std::string settings;
    // In the table below this is 22 when the card refuses a command with a status word,
    // SecurityViolation when it answers but the content is wrong, and InternalError when the keys
    // in the settings are unusable.
    int code;
    std::vector<std::string> records;
    // Kept apart from the records because the wordings differ. The log of a wrong MAC begins with
    // "MUTUAL AUTHENTICATE: " and its exception text does not, while both have it for a wrong
    // SN.ICC.
    std::string message;
};

std::function<void(IsoCard&)> Refuse(const std::string& prefix, const std::string& sw) {
    // Captured by value, since the returned function outlives both parameters. The answer applies
    // to commands that start with the prefix, so "0084" is enough to catch the whole GET
    // CHALLENGE.
    return [=](IsoCard& card) { card.Answer(Hex(prefix), Hex(sw)); };
}

std::function<void(IsoCard&)> SpoilWith(Spoil spoil) {
    return [=](IsoCard& card) { card.SpoilNext(spoil); };
}

const std::string kAuth = "StarcosAuthenticator::Authenticate() : ";
const std::string kRead = "StarcosAuthenticator::Read_EF_SN_ICC() : ";

std::vector<AuthFailure> AuthFailures() {
    const int violation = Pcsc::SecurityViolation;
    const std::string keys = cardloft_testing::DeviceAuthSettings();
    // One text for the log and the exception, with its full stop in both. The other exception
    // texts have none.
    const std::string notConfigured = "Device authentication keys are not configured.";
    return {
        {"KeysNotConfigured",
         kTestSnIcc,
         nullptr,
         kNoKeys,
         Pcsc::InternalError,
         {kAuth + notConfigured},
         notConfigured},
        {"KeyOneDigitShort",
         kTestSnIcc,
         nullptr,
         kShortKey,
         Pcsc::InternalError,
         {kAuth + notConfigured},
         notConfigured},
        {"KeyWithNonHexDigit",
         kTestSnIcc,
         nullptr,
         kNonHexKey,
         Pcsc::InternalError,
         {kAuth + notConfigured},
         notConfigured},
        {"SelectMfRefused",
         kTestSnIcc,
         Refuse("00A4000C023F00", "6A82"),
         keys,
         22,
         {kRead + "Select MF failed.", "Wsc::SendApdu() => SW=0x6A82"},
         "Select MF failed"},
        {"NoSnIccFile",
         "",
         nullptr,
         keys,
         22,
         {kRead + "Read Binary EF.SN.ICC failed.", "Wsc::SendApdu() => SW=0x6986"},
         "Read Binary EF.SN.ICC failed"},
        {"SnIccOfSixBytes",
         "A1A2A3A4A5A6",
         nullptr,
         keys,
         violation,
         {kAuth + "Insufficient length of SN.ICC."},
         "Insufficient length of SN.ICC"},
        {"ChallengeRefused",
         kTestSnIcc,
         Refuse("0084", "6982"),
         keys,
         22,
         {kAuth + "Command GET CHALLENGE failed.", "Wsc::SendApdu() => SW=0x6982"},
         "Command GET CHALLENGE failed"},
        {"ChallengeOfEightBytes",
         kTestSnIcc,
         SpoilWith(Spoil::ChallengeLength),
         keys,
         violation,
         {kAuth + "Incorrect length of RND.ICC."},
         "Incorrect length of RND.ICC"},
        {"MseRefused",
         kTestSnIcc,
         Refuse("002281A4", "6A88"),
         keys,
         22,
         {kAuth + "Command MSE SET failed.", "Wsc::SendApdu() => SW=0x6A88"},
         "Command MSE SET failed"},
        {"MutualAuthenticateRefused",
         kTestSnIcc,
         Refuse("0082", "6300"),
         keys,
         22,
         {kAuth + "Command MUTUAL AUTHENTICATE failed.", "Wsc::SendApdu() => SW=0x6300"},
         "Command MUTUAL AUTHENTICATE failed"},
        {"AnswerOf80Bytes",
         kTestSnIcc,
         SpoilWith(Spoil::AuthResponseLength),
         keys,
         violation,
         {kAuth + "MUTUAL AUTHENTICATE: Wrong length of response APDU."},
         "MUTUAL AUTHENTICATE: Wrong length of response APDU"},
        {"AnswerMacAltered",
         kTestSnIcc,
         SpoilWith(Spoil::AuthMac),
         keys,
         violation,
         {kAuth + "MUTUAL AUTHENTICATE: MAC value contained in response APDU is incorrect."},
         "MAC value contained in response APDU is incorrect"},
        {"OtherRndIcc",
         kTestSnIcc,
         SpoilWith(Spoil::RndIcc),
         keys,
         violation,
         {kAuth + "MUTUAL AUTHENTICATE: RND.ICC in card's response is incorrect."},
         "RND.ICC in card's response is incorrect"},
        {"OtherSnIcc",
         kTestSnIcc,
         SpoilWith(Spoil::SnIcc),
         keys,
         violation,
         {kAuth + "MUTUAL AUTHENTICATE: SN.ICC in card's response is incorrect."},
         "MUTUAL AUTHENTICATE: SN.ICC in card's response is incorrect"},
        {"OtherRndIfd",
         kTestSnIcc,
         SpoilWith(Spoil::RndIfd),
         keys,
         violation,
         {kAuth + "MUTUAL AUTHENTICATE: RND.IFD in card's response is incorrect."},
         "MUTUAL AUTHENTICATE: RND.IFD in card's response is incorrect"},
        {"OtherSnIfd",
         kTestSnIcc,
         SpoilWith(Spoil::SnIfd),
         keys,
         violation,
         {kAuth + "MUTUAL AUTHENTICATE: SN.IFD in card's response is incorrect."},
         "SN.IFD in card's response is incorrect"},
    };
}

TEST_P(SecureMessagingWscTest, EveryAuthenticationFailureLogsAndReturnsItsCode) {
    for (const AuthFailure& row : AuthFailures()) {
        // A T=0 card that has 8 bytes answers 6C08 to Le 10 instead.
        if (GetParam() == Kind::T0 && std::string(row.name) == "ChallengeOfEightBytes")
            continue;
        SCOPED_TRACE(row.name);
        // The settings of the row have to be loaded before Open() builds the layer and the
        // authentication asks for the keys.
        m_settings.WriteSystem(row.settings);
        GetConfigCore()->Load();
        // Each row runs twice, because the layer turns the exception into a code and only the
        // authenticator shows its text. The card is laid out and spoiled anew each time, so the
        // second round starts from the same state.
        for (int round = 0; round < 2; ++round) {
            LayOut(Card(), row.snIcc);
            if (row.spoil)
                row.spoil(Card());
            Open();
            const size_t before = m_log.Messages().size();
            if (round == 0) {
                // Through the layer: the code, the session stays closed.
                EXPECT_EQ(m_wsc->Authenticate(), row.code);
                EXPECT_FALSE(m_wsc->IsSecureMessagingSessionOpen());
                EXPECT_EQ(MessagesSince(before), row.records);
                // Unusable keys are noticed before the card is addressed, so not one command may
                // have reached it.
                if (row.code == Pcsc::InternalError) {
                    EXPECT_TRUE(Wire(Card()).empty());
                }
            } else {
                // The authenticator itself throws the code and the text.
                try {
                    m_wsc->GetAuthenticator()->Authenticate();
                    // Reached only when nothing was thrown. It records a failure without ending
                    // the test, so the remaining rows still run.
                    ADD_FAILURE() << "no WscError";
                } catch (const WscError& error) {
                    EXPECT_EQ(error.GetCode(), row.code);
                    EXPECT_STREQ(error.what(), row.message.c_str());
                }
            }
            // A prepared refusal would otherwise stay on the card after the last row.
            Card().ClearAnswers();
        }
    }
}

TEST_P(SecureMessagingWscTest, PreLoadCardNumberReportsInsteadOfThrowing) {
    LayOut(Card(), "");
    // The same fault makes Authenticate() throw in the table above. Here the code 22 is the return
    // value, so a caller needs no try block.
    EXPECT_EQ(m_wsc->GetAuthenticator()->PreLoadCardNumber(), 22);
    EXPECT_TRUE(m_log.Contains(kRead + "Read Binary EF.SN.ICC failed."));

    // With a session open both commands go under secure messaging.
    LayOut(Card());
    StartSession();
    EXPECT_EQ(m_wsc->GetAuthenticator()->PreLoadCardNumber(), 0);
    // The list is the same for both cards, since the T=0 re-read and GET RESPONSE seen in the
    // plain authentication do not appear among the unwrapped commands.
    EXPECT_EQ(Plain(Card()), (std::vector<std::string>{"00A4000C023F00", "00B0820000"}));
    EXPECT_EQ(HexOf(Bytes(m_wsc->GetAuthenticator()->GetSnIcc())), kTestSnIcc);
    EXPECT_TRUE(m_wsc->IsSecureMessagingSessionOpen());
}

// A spoiled secured answer: the card's rule or spoil, the error number
// and the provider's record.
struct BadAnswer {
    const char* name;
    std::function<void(IsoCard&)> spoil;
    // The number inside the layer's own record, 105 for missing padding and 106 for the other
    // rows. The caller gets SecurityViolation in each case and can tell them apart only in the
    // log.
    int number;
    // Searched for as part of the first record, so a row may give just the telling end of it, such
    // as "found object with tag 0x99."
    std::string record;
};

TEST_P(SecureMessagingWscTest, BadSecuredAnswersEndTheSession) {
    const std::vector<BadAnswer> rows{
        {"BareStatusWord", Refuse("0CB0", "6982"), 106,
         "SecureMessagingProvider::CheckResponseDataObjects() : Insufficient number of data objects"},
        {"ChecksumAltered", SpoilWith(Spoil::ResponseMac), 106,
         "SecureMessagingProvider::ExtractResponse() : Cryptographic checksum contained in Secured Response APDU "
         "is incorrect."},
        {"ProcessingStatusDiffers", SpoilWith(Spoil::ProcessingStatus), 106,
         "SecureMessagingProvider::ExtractResponse() : Processing Status encapsulated in SM data object is "
         "different from response's status word."},
        {"PaddingIndicator02", SpoilWith(Spoil::PaddingIndicator), 106,
         "SecureMessagingProvider::ExtractResponseData() : Unsupported value of padding indicator byte (value = "
         "0x2)."},
        {"NoPadding", SpoilWith(Spoil::Padding), 105,
         "SecureMessagingProvider::StripISOPadding() : Data does not contain mandatory ISO padding."},
        {"StatusBeforeData", SpoilWith(Spoil::ObjectOrder), 106, "found object with tag 0x99."},
        {"ChecksumAlone", SpoilWith(Spoil::ObjectCount), 106,
         "SecureMessagingProvider::CheckResponseDataObjects() : Insufficient number of data objects"},
    };
    for (const BadAnswer& row : rows) {
        SCOPED_TRACE(row.name);
        LayOut(Card());
        Open();
        StartSession();
        SelectBinary();
        // The spoil is set after the session has started and the file is selected. Set earlier, it
        // would hit one of those commands and not the read under test.
        row.spoil(Card());
        Forget();
        Bytes data;
        const size_t before = m_log.Messages().size();
        EXPECT_EQ(ReadSome(data), Pcsc::SecurityViolation);
        EXPECT_FALSE(m_wsc->IsSecureMessagingSessionOpen());
        const std::vector<std::string> records = MessagesSince(before);
        // One record comes from the provider that found the fault and one from the layer that
        // caught the exception. The count is asserted because both are indexed next.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_NE(records[0].find(row.record), std::string::npos) << records[0];
        // rfind() with position 0 looks only at the start of the string, so this checks that the
        // record begins with the text.
        EXPECT_EQ(records[1].rfind("SecureMessagingWsc::SendApduCoreSecureMessaging() : CardloftCoreException "
                                   "caught (Error number: " +
                                       std::to_string(row.number) + ",",
                                   0),
                  0u)
            << records[1];
        Card().ClearAnswers();

        // The next command goes in plain, and the card answers it so.
        Forget();
        // The failed answer closed the session but did not change the selected file, so the same
        // read succeeds without another SELECT.
        EXPECT_EQ(ReadSome(data), 0);
        EXPECT_EQ(HexOf(data), HexOf(Counting(0x20, 0x10)));
        EXPECT_EQ(Wire(Card()).at(0), "00B0001020");
        EXPECT_FALSE(Card().SessionOpen());
    }
}

TEST_P(SecureMessagingWscTest, PlainAnswerLongerThanTheBufferGives122) {
    StartSession();
    SelectBinary();
    const unsigned char read30[] = {0x00, 0xB0, 0x00, 0x00, 0x1E};
    unsigned char answer[32];
    // 30 data bytes and the status word need 32 bytes. With 20 offered the call gives 122 and puts
    // the needed 32 into `length`, so the caller can repeat with a larger buffer.
    unsigned int length = 20;
    EXPECT_EQ(m_wsc->SendApduCore(read30, sizeof read30, answer, length, 0x9000), 122);
    EXPECT_EQ(length, 32u);
    // The answer had been unwrapped correctly, so both counters still agree and the repeated
    // command works in the same session.
    EXPECT_TRUE(m_wsc->IsSecureMessagingSessionOpen());
    length = sizeof answer;
    EXPECT_EQ(m_wsc->SendApduCore(read30, sizeof read30, answer, length, 0x9000), 0);
    Bytes expected = Counting(30);
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(HexOf(Bytes(answer, answer + length)), HexOf(expected));
}

TEST_P(SecureMessagingWscTest, TransportErrorKeepsTheSessionWithTheCounterMoved) {
    cardloft_testing::RecordingWinSCard scard;
    const std::string reader = kReader.Slot(GetParam() == Kind::T0 ? 0 : 1);
    // The recording interface goes to the connection manager and to the layer, so calls of both
    // pass through it. It is a local object that dies before the fixture's members, hence the
    // reset at the end of the test.
    m_wsc = std::make_unique<Layer>(std::make_unique<CardConnectionManagerReaderName>(reader.c_str(), &scard),
                                    GetParam() == Kind::T1, &scard);
    ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
    StartSession();
    SelectBinary();
    // The transmission fails before the card sees the command. The wrapping has already moved this
    // side's counter by then.
    scard.Replace("SCardTransmit", Pcsc::RemovedCard);
    unsigned char answer[64] = {0xEE};
    unsigned int length = sizeof answer;
    const unsigned char read[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
    EXPECT_EQ(m_wsc->SendApduCore(read, sizeof read, answer, length, 0x9000), Pcsc::RemovedCard);
    // On a transport error neither the length nor the buffer is written; the 0xEE put there
    // beforehand shows it.
    EXPECT_EQ(length, sizeof answer);
    EXPECT_EQ(answer[0], 0xEE);
    EXPECT_TRUE(m_wsc->IsSecureMessagingSessionOpen());
    // The card did not see the command, so the counters now differ.
    Bytes data;
    EXPECT_EQ(ReadSome(data), Pcsc::SecurityViolation);
    EXPECT_FALSE(m_wsc->IsSecureMessagingSessionOpen());
    m_wsc.reset();  // before the recording interface goes
}

TEST_P(SecureMessagingWscTest, UpdateBinaryWritesPiecesOf223UnderSecureMessaging) {
    SelectBinary();
    const Bytes data = Counting(500);
    Forget();
    ASSERT_EQ(m_wsc->UpdateBinary(0x10, data.data(), 500), 0);
    std::vector<std::string> wire = Wire(Card());
    ASSERT_EQ(wire.size(), 2u);
    // Without a session a piece may fill the whole Lc: 255 bytes at 0x10, then the remaining 245
    // (F5) at 0x10 + 0xFF = 0x10F.
    EXPECT_EQ(wire[0].substr(0, 10), "00D60010FF");
    EXPECT_EQ(wire[1].substr(0, 10), "00D6010FF5");

    StartSession();
    SelectBinary();
    Forget();
    ASSERT_EQ(m_wsc->UpdateBinary(0x10, data.data(), 500), 0);
    // 223 bytes pad to 224; the indicator byte, a 3-byte object header and the 18-byte MAC object
    // make 246, which fits one Lc byte. 224 bytes would pad to 240 and reach 262. The offsets are
    // 0x10, 0x10 + 223 = 0xEF and 0xEF + 223 = 0x1CE, with 54 bytes left.
    EXPECT_EQ(Plain(Card()),
              (std::vector<std::string>{"00D60010DF" + HexOf(Counting(223)), "00D600EFDF" + HexOf(Counting(223, 223)),
                                        "00D601CE36" + HexOf(Counting(54, 446 & 0xFF))}));
    // The first 16 bytes lie before the write and keep their old values. The 500 new bytes follow,
    // so 516 are expected although the file was laid out with 300.
    Bytes expected = Counting(0x10);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(HexOf(Card().Content(kBinary)), HexOf(expected));
}

TEST_P(SecureMessagingWscTest, CloseEndsTheSessionAndAReopenedLayerStartsAnother) {
    StartSession();
    m_wsc->Close();
    EXPECT_FALSE(m_wsc->IsSecureMessagingSessionOpen());
    EXPECT_FALSE(m_wsc->IsOpened());
    ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
    Forget();
    ASSERT_EQ(m_wsc->Authenticate(), 0);
    const std::vector<std::string> wire = Wire(Card());
    // A fresh GET CHALLENGE proves that a new session was negotiated. Had the layer still believed
    // in the old one, Authenticate() would have returned 0 without a command.
    EXPECT_NE(std::find(wire.begin(), wire.end(), "0084000010"), wire.end());
    Bytes data;
    SelectBinary();
    EXPECT_EQ(ReadSome(data), 0);
    EXPECT_EQ(HexOf(data), HexOf(Counting(0x20, 0x10)));
}

TEST_P(SecureMessagingWscTest, LogHoldsNoKeyPinOrApdu) {
    StartSession();
    // Copied while the session is open, because the spoiled answer below ends it and the keys are
    // needed for the search afterwards.
    const IsoCard::Session session = Card().SessionState();
    unsigned int tries = 0;
    ASSERT_EQ(m_wsc->Verify(kPin, kPinValue.data(), static_cast<unsigned int>(kPinValue.size()), tries), 0);
    EXPECT_TRUE(Card().Verified(kPin));
    Bytes data;
    SelectBinary();
    Card().SpoilNext(Spoil::ResponseMac);
    EXPECT_EQ(ReadSome(data), Pcsc::SecurityViolation);
    // A failed authentication logs too.
    Card().SpoilNext(Spoil::AuthMac);
    // The spoiled read has closed the session, so this call really authenticates. On an open
    // session it would return 0 and log no failure.
    EXPECT_EQ(m_wsc->Authenticate(), Pcsc::SecurityViolation);

    // The last three entries are beginnings of commands: VERIFY for PIN 0x81, a wrapped READ
    // BINARY and the plain one. They catch a logged APDU even when its data is not among the
    // secrets.
    const std::vector<std::string> secrets{kTestAuthMacKey,
                                           kTestAuthEncKey,
                                           HexOf(session.encKey),
                                           HexOf(session.macKey),
                                           HexOf(session.ssc),
                                           std::string(kPinValue.begin(), kPinValue.end()),
                                           HexOf(kPinValue),
                                           "00200081",
                                           "0CB0",
                                           "00B00010"};
    const std::vector<std::string> lines = m_log.Lines();
    // An empty log would pass the search below without proving anything.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        std::string upper = line;
        // The secrets from HexUpper() are upper case, so the line is raised too and lower-case hex
        // is also found. The cast to unsigned char is needed because toupper() is undefined for
        // negative values.
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const std::string& secret : secrets)
            EXPECT_EQ(upper.find(secret), std::string::npos) << secret << " in " << line;
    }
}

TEST_P(SecureMessagingWscTest, UnderTheSessionTheFileIsReadWhole) {
    // 256 bytes pad to 272; with the indicator byte and a 4-byte object header that is 277, above
    // the 256 one GET RESPONSE can fetch, even before the status and MAC objects.
    if (GetParam() == Kind::T0)
        GTEST_SKIP() << "a secured answer of 256 bytes exceeds one T=0 GET RESPONSE";
    StartSession();
    SelectBinary();
    Forget();
    unsigned char buffer[400];
    unsigned int length = sizeof buffer;
    ASSERT_EQ(m_wsc->ReadBinaryFile(buffer, length), 0);
    EXPECT_EQ(HexOf(Bytes(buffer, buffer + length)), HexOf(Counting(300)));
    // Le 00 asks for 256 bytes. The first read gives 256, the second at 0x100 the remaining 44,
    // and the third at 0x12C = 300 finds the end of the file.
    EXPECT_EQ(Plain(Card()), (std::vector<std::string>{"00B0000000", "00B0010000", "00B0012C00"}));
}

TEST_P(SecureMessagingWscTest, EachCardKindAuthenticatesWithItsOwnKeys) {
    LayOut(Card());
    // The second call replaces the 3.7 keys that LayOut() gave the card, while m_wsc still
    // authenticates with the 3.7 ones.
    cardloft_testing::EnableDeviceAuth(Card(), "", cardloft_testing::kTestAuth35MacKey,
                                       cardloft_testing::kTestAuth35EncKey);
    // The 3.7 keys do not open a 3.5 eSign card: its MAC check of E.IFD fails.
    EXPECT_EQ(m_wsc->Authenticate(), 22);
    EXPECT_TRUE(m_log.Contains("Command MUTUAL AUTHENTICATE failed."));
    // The first layer is released before another one connects to the same slot.
    m_wsc.reset();
    const std::string reader = kReader.Slot(GetParam() == Kind::T0 ? 0 : 1);
    // Only the authenticator in the template argument differs from Layer. The wrapping is shared,
    // and the authenticator decides which keys of the settings are used.
    SecureMessagingWsc<AuthenticatorFactory<Starcos35eSignAuthenticator>> esign(
        std::make_unique<CardConnectionManagerReaderName>(reader.c_str()), GetParam() == Kind::T1);
    ASSERT_EQ(esign.Open(5000, kProtocols), 0);
    EXPECT_EQ(esign.Authenticate(), 0);
    EXPECT_TRUE(Card().SessionOpen());
}

}  // namespace
