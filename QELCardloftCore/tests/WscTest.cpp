// The command layer through the test binary's pcscd against two software
// cards that follow ISO/IEC 7816-4 themselves: a T=0 card (3B 02 14 50,
// short lengths) and a T=1 card with extended lengths. One table runs every
// file and record command on both and checks the exact APDUs in the card's
// log, the card's answer as returned, the result and the log record; pyscard
// sends raw APDUs to show what the card itself answers; signatures and
// cryptograms are checked with the openssl command.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Wsc.h"
#include "tolvane_testing/Hex.h"
#include "tolvane_testing/IsoCard.h"
#include "tolvane_testing/Process.h"
#include "tolvane_testing/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::PcscRig;
using tolvane_testing::VpcdCard;
using tolvane_testing::VpcdReader;

// The T=0 card in slot 0, the T=1 card in slot 1 of one vpcd reader.
const VpcdReader kReader{"Tolvane ISO Card", 0x9D31};
constexpr unsigned int kProtocols = Pcsc::ProtocolT0 | Pcsc::ProtocolT1;

// File system of the tests: a DF with a 300-byte transparent file, a
// PIN-protected one and a record file; a PIN with its PUK.
constexpr uint16_t kDf = 0x5000;
constexpr uint16_t kBinary = 0x5001;
constexpr uint16_t kSecret = 0x5002;
constexpr uint16_t kRecords = 0x5003;
constexpr int kPin = 0x81;
constexpr int kPuk = 0x82;
constexpr int kKey = 0x02;
const Bytes kDfName{0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
const Bytes kPinValue{'1', '2', '3', '4', '5', '6'};
const Bytes kPukValue{'8', '7', '6', '5', '4', '3', '2', '1'};

Bytes Counting(size_t length, unsigned char start = 0) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(start + i);
    return bytes;
}

Bytes Hex(const std::string& hex) {
    const std::string raw = tolvane_testing::FromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

std::string HexOf(const Bytes& bytes) {
    return tolvane_testing::HexUpper(bytes.data(), bytes.size());
}

struct Rig {
    PcscRig pcscd;
    IsoCard t0{IsoCard::T0, false};
    IsoCard t1{IsoCard::T1, true};
    VpcdCard t0Card{pcscd, kReader.port, t0};
    VpcdCard t1Card{pcscd, static_cast<unsigned short>(kReader.port + 1), t1};
    Rig() {
        pcscd.Start({kReader});
        t0Card.Insert();
        t1Card.Insert();
        for (int slot = 0; slot < 2; ++slot) {
            if (!pcscd.WaitForCard(kReader.Slot(slot), true))
                throw std::runtime_error("pcscd did not see the card in " + kReader.Slot(slot));
        }
    }
};

Rig* gRig = nullptr;

class RigEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!cardloft_testing::PcscUnavailable().empty())
            return;
        const std::string missing = tolvane_testing::Missing(tolvane_testing::PcscNeeds());
        if (!missing.empty())
            FAIL() << missing;
        gRig = new Rig;
    }
    void TearDown() override {
        delete gRig;
        gRig = nullptr;
    }
};

const bool kEnvironment = (::testing::AddGlobalTestEnvironment(new RigEnvironment), true);

enum class Kind { T0, T1 };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::T0 ? "T0" : "T1";
}

IsoCard& CardOf(Kind kind) {
    return kind == Kind::T0 ? gRig->t0 : gRig->t1;
}

std::string ReaderOf(Kind kind) {
    return kReader.Slot(kind == Kind::T0 ? 0 : 1);
}

// Lays out the test file system on a card again, with nothing verified.
void LayOut(IsoCard& card) {
    card.Reset();
    card.AddDf(IsoCard::kMasterFile, kDf, kDfName);
    card.AddTransparent(kDf, kBinary, Counting(300), IsoCard::kNoPin, 1);
    card.AddTransparent(kDf, kSecret, Counting(10, 0x40), kPin);
    card.AddRecordFile(kDf, kRecords, {Hex("01AA"), Hex("05BBCC"), Hex("05DD")}, 4, 3);
    card.AddPin(kPin, kPinValue, 3, kPuk);
    card.AddPin(kPuk, kPukValue, 3);
    card.ClearLog();
}

std::unique_ptr<Wsc> OpenLayer(Kind kind) {
    auto wsc = std::make_unique<Wsc>(std::make_unique<CardConnectionManagerReaderName>(ReaderOf(kind).c_str()),
                                     kind == Kind::T1);
    const int rc = wsc->Open(5000, kProtocols);
    if (rc != 0)
        throw std::runtime_error("Open failed: " + std::to_string(rc));
    return wsc;
}

std::vector<std::string> CardLog(Kind kind) {
    std::vector<std::string> hex;
    for (const Bytes& command : CardOf(kind).Commands())
        hex.push_back(HexOf(command));
    return hex;
}

class WscCardTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        LayOut(Card());
        m_wsc = OpenLayer(GetParam());
        EXPECT_EQ(m_wsc->GetActiveProtocol(), GetParam() == Kind::T0 ? Pcsc::ProtocolT0 : Pcsc::ProtocolT1);
        Card().ClearLog();
    }
    void TearDown() override { m_wsc.reset(); }

    IsoCard& Card() { return CardOf(GetParam()); }
    bool T0() const { return GetParam() == Kind::T0; }
    // Selects a file without an answer and forgets the command.
    void SelectQuietly(uint16_t id, Wsc::SelCtrl control = Wsc::SelEf) {
        unsigned char none[4];
        unsigned int length = sizeof none;
        if (id != kDf)
            SelectQuietly(kDf, Wsc::SelChildDf);
        ASSERT_EQ(m_wsc->SelectFile(id, control, Wsc::SelNoResponse, none, length), 0);
        Card().ClearLog();
    }

    CoreLogCapture m_log;
    std::unique_ptr<Wsc> m_wsc;
};

// One row: what runs, the exact APDUs the card receives over T=0 and over
// T=1 (empty: nothing is sent), the result, the data returned and a log
// text that must appear (empty: no Error record at all).
struct Row {
    const char* name;
    uint16_t selected;  // selected quietly first; 0: nothing
    std::function<int(Wsc&, Bytes&)> run;
    std::vector<std::string> t0;
    std::vector<std::string> t1;
    int result;
    std::string data;
    std::string log;
    std::function<void(IsoCard&)> check;
};

// Calls an operation with an output buffer of `capacity` and keeps what it
// returned in `out`.
template <class Operation>
int WithBuffer(Bytes& out, unsigned int capacity, Operation operation) {
    out.assign(capacity, 0);
    unsigned int length = capacity;
    const int rc = operation(out.data(), length);
    out.resize(rc == 122 ? 0 : length);
    return rc;
}

const std::string kFcpOfMf = "6F0A820138" "83023F00" "8A0105";
const std::string kAppend255 = "00E20000FF" + HexOf(Counting(255));

std::vector<Row> FileRows() {
    const std::string write500a = "00D60010FF" + HexOf(Counting(255));
    const std::string write500b = "00D6010FF5" + HexOf(Counting(245, 255));
    const std::string write223a = "00D60010DF" + HexOf(Counting(223));
    const std::string write223b = "00D600EFDF" + HexOf(Counting(223, 223));
    const std::string write223c = "00D601CE36" + HexOf(Counting(54, 446 & 0xFF));
    return {
        {"SelectMasterFileWithFci", 0,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) {
                 return w.SelectFile(0, Wsc::SelMasterFile, Wsc::SelFci, b, l);
             });
         },
         {"00A40000023F00", "00C000000C"}, {"00A40000023F0000"}, 0, kFcpOfMf, "", nullptr},
        {"SelectByNameWithoutAnswer", 0,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) {
                 return w.SelectFile(kDfName.data(), static_cast<unsigned int>(kDfName.size()), Wsc::SelNoResponse,
                                     b, l);
             });
         },
         {"00A4040C06D27600006601"}, {"00A4040C06D27600006601"}, 0, "", "", nullptr},
        {"SelectMissingFile", kDf,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) {
                 return w.SelectFile(0x6666, Wsc::SelEf, Wsc::SelNoResponse, b, l);
             });
         },
         {"00A4020C026666"}, {"00A4020C026666"}, 2, "", "Wsc::SendApdu() => SW=0x6A82", nullptr},
        {"SelectAnswerLargerThanBuffer", 0,
         [](Wsc& w, Bytes& out) {
             unsigned char b[4];
             unsigned int l = sizeof b;
             const int rc = w.SelectFile(0, Wsc::SelMasterFile, Wsc::SelFci, b, l);
             out = {static_cast<unsigned char>(l)};
             return rc;
         },
         {"00A40000023F00", "00C000000C"}, {"00A40000023F0000"}, 122, "0C", "", nullptr},
        {"ReadBinaryFileOf300Bytes", kBinary,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 1000, [&](unsigned char* b, unsigned int& l) { return w.ReadBinaryFile(b, l); });
         },
         {"00B0000000", "00B0010000", "00B001002C"}, {"00B0000000", "00B0010000"}, 0, HexOf(Counting(300)), "",
         nullptr},
        {"ReadBinaryFileWithSecureMessagingReadsUntil6B00", kBinary,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 1000,
                               [&](unsigned char* b, unsigned int& l) { return w.ReadBinaryFile(b, l, true); });
         },
         {"00B0000000", "00B0010000", "00B001002C", "00B0012C00"}, {"00B0000000", "00B0010000", "00B0012C00"}, 0,
         HexOf(Counting(300)), "", nullptr},
        {"ReadBinaryFileIntoSmallBuffer", kBinary,
         [](Wsc& w, Bytes& out) {
             unsigned char b[200];
             unsigned int l = sizeof b;
             const int rc = w.ReadBinaryFile(b, l);
             out = {static_cast<unsigned char>(l)};
             return rc;
         },
         {"00B0000000"}, {"00B0000000"}, 122, "00", "", nullptr},
        {"ReadBinaryFileWithoutPin", kSecret,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 1000, [&](unsigned char* b, unsigned int& l) { return w.ReadBinaryFile(b, l); });
         },
         {"00B0000000"}, {"00B0000000"}, 5, "", "Wsc::SendApdu() => SW=0x6982 - access denied", nullptr},
        {"ReadBinaryShortLe", kBinary,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) { return w.ReadBinary(0x12C - 4, 4, b, l); });
         },
         {"00B0012804"}, {"00B0012804"}, 0, HexOf(Counting(4, 0x28)), "", nullptr},
        {"UpdateBinaryInPiecesOf255", kBinary,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(500);
             return w.UpdateBinary(0x10, data.data(), 500);
         },
         {write500a, write500b}, {write500a, write500b}, 0, "", "",
         [](IsoCard& card) {
             const Bytes content = card.Content(kBinary);
             ASSERT_EQ(content.size(), 0x10u + 500u);
             EXPECT_EQ(Bytes(content.begin() + 0x10, content.end()), Counting(500));
         }},
        {"UpdateBinaryWithSecureMessagingInPiecesOf223", kBinary,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(500);
             return w.UpdateBinary(0x10, data.data(), 500, true);
         },
         {write223a, write223b, write223c}, {write223a, write223b, write223c}, 0, "", "", nullptr},
        {"UpdateBinaryOfNothingSendsNothing", kBinary, [](Wsc& w, Bytes&) { return w.UpdateBinary(0, nullptr, 0); },
         {}, {}, 0, "", "", nullptr},
        {"ReadRecordWhole", kRecords,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) { return w.ReadRecord(2, 0, b, l); });
         },
         {"00B2020400", "00B2020403"}, {"00B2020400"}, 0, "05BBCC", "", nullptr},
        {"ReadMissingRecordIsNotLogged", kRecords,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) { return w.ReadRecord(9, 0, b, l); });
         },
         {"00B2090400"}, {"00B2090400"}, 1168, "", "", nullptr},
        {"UpdateRecord", kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Hex("0A0B0C");
             return w.UpdateRecord(1, data.data(), 3);
         },
         {"00DC0104030A0B0C"}, {"00DC0104030A0B0C"}, 0, "", "",
         [](IsoCard& card) { EXPECT_EQ(HexOf(card.Records(kRecords)[0]), "0A0B0C"); }},
        {"UpdateRecordOf256BytesIsRefusedUnsent", kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(256);
             return w.UpdateRecord(1, data.data(), 256);
         },
         {}, {}, 22, "", "Wsc::UpdateRecord() => data of 256 bytes",
         [](IsoCard& card) { EXPECT_EQ(HexOf(card.Records(kRecords)[0]), "01AA"); }},
        {"AppendRecordOf255Bytes", kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(255);
             return w.AppendRecord(data.data(), 255);
         },
         {kAppend255}, {kAppend255}, 0, "", "",
         [](IsoCard& card) { EXPECT_EQ(card.Records(kRecords).back(), Counting(255)); }},
        {"AppendRecordOf256BytesNeedsExtendedLength", kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(256);
             return w.AppendRecord(data.data(), 256);
         },
         {}, {"00E20000000100" + HexOf(Counting(256))}, -1, "", "", nullptr},
        {"AppendRecordOf506BytesIsRefusedUnsent", kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(506);
             return w.AppendRecord(data.data(), 506);
         },
         {}, {}, 22, "", "Wsc::AppendRecord() =>", nullptr},
        {"AppendRecordBeyondTheRecordLimit", kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Hex("77");
             const int first = w.AppendRecord(data.data(), 1);
             return first != 0 ? first : w.AppendRecord(data.data(), 1);
         },
         {"00E2000001" "77", "00E2000001" "77"}, {"00E2000001" "77", "00E2000001" "77"}, 8, "",
         "Wsc::SendApdu() => SW=0x6981 - record limit exceeded", nullptr},
        {"SearchRecord", kRecords,
         [](Wsc& w, Bytes& out) {
             const Bytes pattern = Hex("BB");
             return WithBuffer(out, 16, [&](unsigned char* b, unsigned int& l) {
                 return w.SearchRecord(Wsc::SearchAnywhere, 1, pattern.data(), 1, b, l);
             });
         },
         {"00A2010401BB", "00C0000001"}, {"00A2010401BB00"}, 0, "02", "", nullptr},
        {"SearchRecordWithoutMatch", kRecords,
         [](Wsc& w, Bytes& out) {
             const Bytes pattern = Hex("EE");
             return WithBuffer(out, 16, [&](unsigned char* b, unsigned int& l) {
                 return w.SearchRecord(Wsc::SearchAnywhere, 1, pattern.data(), 1, b, l);
             });
         },
         {"00A2010401EE"}, {"00A2010401EE00"}, 1168, "", "", nullptr},
        {"CreateAndActivateFile", kDf,
         [](Wsc& w, Bytes&) {
             const Bytes fcp = Hex("620E8201018302500480020010880120");
             const int rc = w.CreateFile(Wsc::ElementaryFile, fcp.data(), static_cast<unsigned int>(fcp.size()));
             return rc != 0 ? rc : w.ActivateFile();
         },
         {"00E0000010620E8201018302500480020010880120", "00440000"},
         {"00E0000010620E8201018302500480020010880120", "00440000"}, 0, "", "",
         [](IsoCard& card) {
             EXPECT_TRUE(card.Exists(0x5004));
             EXPECT_TRUE(card.Active(0x5004));
         }},
        {"CreateFileWithoutSpace", kDf,
         [](Wsc& w, Bytes&) {
             const Bytes fcp = Hex("620B8201018302500480021000");
             return w.CreateFile(Wsc::ElementaryFile, fcp.data(), static_cast<unsigned int>(fcp.size()));
         },
         {"00E000000D620B8201018302500480021000"}, {"00E000000D620B8201018302500480021000"}, 8, "",
         "Wsc::SendApdu() => SW=0x6A84 - not enough file space", nullptr},
        {"CreateFileWithLongFcpIsRefusedUnsent", kDf,
         [](Wsc& w, Bytes&) {
             const Bytes fcp = Counting(256);
             return w.CreateFile(Wsc::ElementaryFile, fcp.data(), 256);
         },
         {}, {}, 22, "", "Wsc::CreateFile() => data of 256 bytes", nullptr},
        {"DeleteFile", kDf, [](Wsc& w, Bytes&) { return w.DeleteFile(Wsc::ElementaryFile, kSecret); },
         {"00E40200025002"}, {"00E40200025002"}, 0, "", "",
         [](IsoCard& card) { EXPECT_FALSE(card.Exists(kSecret)); }},
        {"DeleteProtectedFile", kDf, [](Wsc& w, Bytes&) { return w.DeleteFile(Wsc::ElementaryFile, kBinary); },
         {"00E40200025001"}, {"00E40200025001"}, 5, "", "Wsc::SendApdu() => SW=0x6982 - access denied",
         [](IsoCard& card) { EXPECT_TRUE(card.Exists(kBinary)); }},
        {"DeleteDedicatedFileUsesP1Of01", IsoCard::kMasterFile,
         [](Wsc& w, Bytes&) { return w.DeleteFile(Wsc::DedicatedFile, kDf); }, {"00E40100025000"},
         {"00E40100025000"}, 0, "", "", [](IsoCard& card) { EXPECT_FALSE(card.Exists(kDf)); }},
    };
}

class WscFileTest : public WscCardTest {};

TEST_P(WscFileTest, EveryFileAndRecordCommandSendsItsBytesAndMapsTheAnswer) {
    for (const Row& row : FileRows()) {
        SCOPED_TRACE(row.name);
        LayOut(Card());
        Card().Protect(kBinary);
        if (std::string(row.name) == "CreateFileWithoutSpace")
            Card().SetFreeSpace(4);
        m_wsc->Close();
        ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
        if (row.selected == IsoCard::kMasterFile)
            SelectQuietly(0, Wsc::SelMasterFile);
        else if (row.selected == kDf)
            SelectQuietly(kDf, Wsc::SelChildDf);
        else if (row.selected != 0)
            SelectQuietly(row.selected);
        Card().ClearLog();
        const size_t linesBefore = m_log.Lines().size();
        Bytes out;
        const int rc = row.run(*m_wsc, out);
        const std::vector<std::string>& apdus = T0() ? row.t0 : row.t1;
        EXPECT_EQ(CardLog(GetParam()), apdus);
        // -1: the command needs extended lengths, which only the T=1 card's
        // reader has; without them 22 and nothing sent.
        const bool refused = row.result == -1 && T0();
        EXPECT_EQ(rc, row.result == -1 ? (T0() ? 22 : 0) : row.result);
        EXPECT_EQ(HexOf(out), row.data);
        const std::vector<std::string> lines = m_log.Lines();
        const std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore), lines.end());
        const std::string log = refused ? "Wsc::AppendRecord() => Does not support extended length encoding." : row.log;
        if (log.empty()) {
            EXPECT_TRUE(added.empty()) << (added.empty() ? "" : added.front());
        } else {
            bool found = false;
            for (const std::string& line : added)
                found = found || line.find(log) != std::string::npos;
            EXPECT_TRUE(found) << log;
        }
        if (row.check)
            row.check(Card());
    }
}

INSTANTIATE_TEST_SUITE_P(BothCards, WscFileTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

}  // namespace
