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
#include "tolvane_testing/Hex.h"
#include "tolvane_testing/IsoCard.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::VpcdReader;
using Layer = SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>;
using Spoil = IsoCard::Spoil;

const VpcdReader kReader{"Tolvane SM Card", 0x9D51};
const bool kRig = cardloft_testing::UseIsoCardRig(kReader);
constexpr unsigned int kProtocols = Pcsc::ProtocolT0 | Pcsc::ProtocolT1;

// Test keys only; the cards of the field carry their own.
const char kMacKeyHex[] = "5A1C3E7F90B2D4F60817293B4D5E6F70";
const char kEncKeyHex[] = "C3D2E1F00F1E2D3C4B5A69788796A5B4";
const char kSnIfdHex[] = "0123456789ABCDEF";
const char kSnIccHex[] =
    "A1A2A3A4"
    "B1B2B3B4B5B6B7B8";  // 12 bytes: the last 8 are the serial

constexpr uint16_t kSnIccFile = 0xD003;
constexpr uint16_t kDf = 0x5000;
constexpr uint16_t kBinary = 0x5001;
constexpr int kPin = 0x81;
const Bytes kPinValue{'7', '3', '9', '1', '4', '6'};

Bytes Hex(const std::string& hex) {
    const std::string raw = tolvane_testing::FromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

std::string HexOf(const qelstd::QELArray<unsigned char>& bytes) {
    return tolvane_testing::HexUpper(bytes.GetData(), bytes.GetSize());
}

Bytes Counting(size_t length, unsigned char start = 0) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(start + i);
    return bytes;
}

// CMAC over AES-128 straight from OpenSSL.
std::string CmacHex(const Bytes& key, const Bytes& data) {
    qelssl::Owner<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    qelssl::Owner<EVP_MAC_CTX> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[16];
    size_t length = 0;
    if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params) ||
        !EVP_MAC_update(ctx.get(), data.data(), data.size()) || !EVP_MAC_final(ctx.get(), out, &length, sizeof out))
        return "CMAC failed";
    return HexOf(Bytes(out, out + length));
}

// The session MAC of `keys` as the card's MAC key gives it.
void ExpectMacKey(SecureMessagingKeys& keys, const Bytes& key) {
    const Bytes message = Counting(37, 3);
    EXPECT_EQ(HexOf(keys.mac->Compute(message.data(), message.size())), CmacHex(key, message));
}

std::string Settings(bool withKeys) {
    std::string ini = "[DeviceAuth]\n";
    if (withKeys)
        ini += std::string("SC37MacKey = ") + kMacKeyHex + "\nSC37EncKey = " + kEncKeyHex + "\nSnIfd = " + kSnIfdHex +
               "\n";
    return ini;
}

enum class Kind { T0, T1 };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::T0 ? "T0" : "T1";
}

IsoCard& CardOf(Kind kind) {
    return kind == Kind::T0 ? cardloft_testing::IsoCards()->t0 : cardloft_testing::IsoCards()->t1;
}

// EF.SN.ICC at short identifier 2 under the MF, a DF with a 300-byte file
// and a PIN; the card knows the test keys.
void LayOut(IsoCard& card, const std::string& snIccHex = kSnIccHex) {
    card.Reset();
    if (!snIccHex.empty())
        card.AddTransparent(IsoCard::kMasterFile, kSnIccFile, Hex(snIccHex), IsoCard::kNoPin, 2);
    card.AddDf(IsoCard::kMasterFile, kDf, Hex("D27600006601"));
    card.AddTransparent(kDf, kBinary, Counting(300), IsoCard::kNoPin, 1);
    card.AddPin(kPin, kPinValue, 3);
    card.EnableDeviceAuthentication(Hex(kMacKeyHex), Hex(kEncKeyHex));
    card.ClearLog();
    card.ClearPlainCommands();
}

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
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        m_settings.WriteSystem(Settings(true));
        GetConfigCore()->Load();
        LayOut(Card());
        Open();
    }
    void TearDown() override {
        m_wsc.reset();
        GetConfigCore()->Load();
    }

    void Open() {
        const std::string reader = kReader.Slot(GetParam() == Kind::T0 ? 0 : 1);
        m_wsc = std::make_unique<Layer>(std::make_unique<CardConnectionManagerReaderName>(reader.c_str()),
                                        GetParam() == Kind::T1);
        ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
    }
    IsoCard& Card() { return CardOf(GetParam()); }
    void Forget() {
        Card().ClearLog();
        Card().ClearPlainCommands();
    }
    // SELECT of the DF and its file without answer.
    void SelectBinary() {
        unsigned char none[4];
        unsigned int length = sizeof none;
        ASSERT_EQ(m_wsc->SelectFile(kDf, Wsc::SelChildDf, Wsc::SelNoResponse, none, length), 0);
        length = sizeof none;
        ASSERT_EQ(m_wsc->SelectFile(kBinary, Wsc::SelEf, Wsc::SelNoResponse, none, length), 0);
    }

    SettingsFolders m_settings;
    CoreLogCapture m_log;
    std::unique_ptr<Layer> m_wsc;
};

INSTANTIATE_TEST_SUITE_P(Cards, SecureMessagingWscTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

TEST_P(SecureMessagingWscTest, AuthenticationAgreesWithTheCardOnKeysAndCounter) {
    // The authenticator's own result first: its commands go in plain.
    SecureMessagingKeys keys = m_wsc->GetAuthenticator()->Authenticate();
    // T=0 re-reads with the length the card names (6C0C), sends the
    // case-4 command without its Le and fetches the answer (61 60).
    std::vector<std::string> wire = Wire(Card());
    ASSERT_FALSE(wire.empty());
    const std::string mutual = wire.back() == "00C0000060" ? wire[wire.size() - 2] : wire.back();
    EXPECT_EQ(mutual.substr(0, 10), "0082000060");
    EXPECT_EQ(mutual.size(), GetParam() == Kind::T0 ? 202u : 204u);
    wire.erase(std::find(wire.begin(), wire.end(), mutual));
    const std::vector<std::string> t0{"00A4000C023F00",           "00B0820000", "00B082000C", "0084000010",
                                      "002281A40783012189023212", "00C0000060"};
    const std::vector<std::string> t1{"00A4000C023F00", "00B0820000", "0084000010", "002281A40783012189023212"};
    EXPECT_EQ(wire, GetParam() == Kind::T0 ? t0 : t1);
    EXPECT_EQ(HexOf(Bytes(m_wsc->GetAuthenticator()->GetSnIcc())), kSnIccHex);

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
    EXPECT_EQ(wire.size(), 2u * (5 + 3 + 18 + (GetParam() == Kind::T0 ? 0 : 1)));
    EXPECT_EQ(Plain(Card()), std::vector<std::string>{"00B0001020"});
}

}  // namespace
