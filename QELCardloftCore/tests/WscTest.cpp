// The command layer through the test binary's pcscd against two software
// cards that follow ISO/IEC 7816-4 themselves: a T=0 card (3B 02 14 50,
// short lengths) and a T=1 card with extended lengths. One table runs every
// file and record command on both and checks the exact APDUs in the card's
// log, the card's answer as returned, the result and the log record; pyscard
// sends raw APDUs to show what the card itself answers; signatures and
// cryptograms are checked with the openssl command. The rig's PIN-pad
// reader (an IFD handler that pcscd loads) takes the PIN-pad verification,
// and a reader named as an OMNIKEY USB reader the short-APDU rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "PcscTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/SecureMessagingWsc.h"
#include "QELCardloftCore/Wsc.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/cards/IsoCard.h"
#include "tolvane_testing/pcscd/PinPadReader.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/cards/StarcosProfile.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::CoreLogCapture;
using cardloft_testing::SettingsFolders;
using tolvane_testing::Bytes;
using tolvane_testing::IsoCard;
using tolvane_testing::PcscRig;
using tolvane_testing::PinPadReader;
using tolvane_testing::VpcdCard;
using tolvane_testing::VpcdReader;

// The T=0 card in slot 0, the T=1 card in slot 1 of one vpcd reader.
const VpcdReader kReader{"Tolvane ISO Card", 0x9D31};
// A T=1 card with extended lengths in a reader whose name says that it
// passes no extended APDUs. vpcd keeps its cards by slot number alone, so a
// second vpcd entry in the same pcscd would share the first one's cards:
// this reader is one of the rig's own driver, without PIN-pad features.
const char kOmnikeyName[] = "OMNIKEY AG Smart Card Reader USB";
// The vpcd reader takes one port per slot, 0x9D31 and 0x9D32 (see t1Card), so the ports of the
// other readers must lie above these two.
constexpr unsigned short kOmnikeyPort = 0x9D33;
// The PIN-pad reader (an IFD handler of the rig) with a T=1 card.
const char kPinPadName[] = "Tolvane PIN Pad";
constexpr unsigned short kPinPadPort = 0x9D35;
// Both protocols are offered on each open. Which one becomes active is left to the card, and the
// fixture checks the outcome.
constexpr unsigned int kProtocols = Pcsc::ProtocolT0 | Pcsc::ProtocolT1;

// File system of the tests: a DF with a 300-byte transparent file, a
// PIN-protected one and a record file; a PIN with its PUK.
constexpr uint16_t kDf = 0x5000;
constexpr uint16_t kBinary = 0x5001;
constexpr uint16_t kSecret = 0x5002;
constexpr uint16_t kRecords = 0x5003;
// The reference goes into P2 of the PIN commands as it is, which is the 81 in 00 20 00 81 in the
// logs below. kPuk is used the same way.
constexpr int kPin = 0x81;
constexpr int kPuk = 0x82;
constexpr int kKey = 0x02;
const Bytes kDfName{0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
const Bytes kPinValue{'1', '2', '3', '4', '5', '6'};
// The PUK has eight bytes and the PIN six, so the Lc of a command shows which of them it carries:
// 08, 06, or 0E for both.
const Bytes kPukValue{'8', '7', '6', '5', '4', '3', '2', '1'};

// Makes start, start + 1 and so on, modulo 256, so that a piece taken from a wrong offset is seen.
// Counting(300) runs from 00 to FF and then from 00 to 2B, and its part from offset 255 on equals
// Counting(45, 255).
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

// One pcscd with four cards: two in the slots of the vpcd reader, one in each reader of the rig's
// own driver. The order of the members matters: the slots take pcscd and the IsoCard objects as
// arguments, so they must be built after them and are destroyed before them.
struct Rig {
    PcscRig pcscd;
    PinPadReader pad{kPinPadName, kPinPadPort};
    PinPadReader omnikeyReader{kOmnikeyName, kOmnikeyPort};
    IsoCard t0{IsoCard::T0, false};
    IsoCard t1{IsoCard::T1, true};
    IsoCard omnikey{IsoCard::T1, true};
    IsoCard padCard{IsoCard::T1, true};
    VpcdCard t0Card{pcscd, kReader.port, t0};
    VpcdCard t1Card{pcscd, static_cast<unsigned short>(kReader.port + 1), t1};
    VpcdCard omnikeyCard{pcscd, kOmnikeyPort, omnikey};
    VpcdCard padSlot{pcscd, kPinPadPort, padCard};
    Rig() {
        // All readers are configured before the daemon starts and the cards go in afterwards. The
        // constructor returns once pcscd reports a card in all four readers; without that wait the
        // first test could meet a slot that still looks empty.
        pcscd.Start({kReader}, {pad.Entry(), omnikeyReader.Entry()});
        t0Card.Insert();
        t1Card.Insert();
        omnikeyCard.Insert();
        padSlot.Insert();
        for (const std::string& reader : {kReader.Slot(0), kReader.Slot(1), omnikeyReader.Name(), pad.Name()}) {
            if (!pcscd.WaitForCard(reader, true))
                throw std::runtime_error("pcscd did not see the card in " + reader);
        }
    }
};

Rig* gRig = nullptr;

// Builds the rig once for the whole run. Where PC/SC is unavailable gRig stays null, so tests must
// pass CARDLOFT_NEED_PCSCD before they touch it. Missing tools are a failure and not a skip.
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

// The comma expression registers the environment during static initialisation, before main runs
// the tests. gtest takes ownership of the object, so nothing here deletes it.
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
    // Starts from a blank card, so that files created, deleted or protected by an earlier test and
    // its PIN counters do not carry over. The final ClearLog leaves an empty command log.
    card.Reset();
    card.AddDf(IsoCard::kMasterFile, kDf, kDfName);
    card.AddTransparent(kDf, kBinary, Counting(300), IsoCard::kNoPin, 1);
    card.AddTransparent(kDf, kSecret, Counting(10, 0x40), kPin);
    // Only the second record contains BB, so a search for it has the single answer 02. There is
    // room for one more record; a second append is refused.
    card.AddRecordFile(kDf, kRecords, {Hex("01AA"), Hex("05BBCC"), Hex("05DD")}, 4, 3);
    // Three tries, with kPuk named as the code that may reset the counter.
    card.AddPin(kPin, kPinValue, 3, kPuk);
    card.AddPin(kPuk, kPukValue, 3);
    card.ClearLog();
}

// The second argument of Wsc tells whether extended lengths may be used, which here goes with the
// T=1 card. A failed open throws, since the ASSERT macros of gtest cannot be used in a function
// that returns a value.
std::unique_ptr<Wsc> OpenLayer(Kind kind) {
    auto wsc = std::make_unique<Wsc>(std::make_unique<CardConnectionManagerReaderName>(ReaderOf(kind).c_str()),
                                     kind == Kind::T1);
    const int rc = wsc->Open(5000, kProtocols);
    if (rc != 0)
        throw std::runtime_error("Open failed: " + std::to_string(rc));
    return wsc;
}

// Lists what the card received, not what the caller asked for, so a GET RESPONSE or a command
// repeated with another Le appears as an entry of its own.
std::vector<std::string> CardLog(Kind kind) {
    std::vector<std::string> hex;
    for (const Bytes& command : CardOf(kind).Commands())
        hex.push_back(HexOf(command));
    return hex;
}

class WscCardTest : public ::testing::TestWithParam<Kind> {
protected:
    // Lays out the card before the layer connects. The protocol check proves that T=0 and T=1
    // tests really run over different protocols, although both were offered. The last ClearLog
    // lets a test compare the whole card log.
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        LayOut(Card());
        m_wsc = OpenLayer(GetParam());
        EXPECT_EQ(m_wsc->GetActiveProtocol(), GetParam() == Kind::T0 ? Pcsc::ProtocolT0 : Pcsc::ProtocolT1);
        Card().ClearLog();
    }
    // Gives up the connection, so that the next test can open its own to the same card.
    void TearDown() override { m_wsc.reset(); }

    IsoCard& Card() { return CardOf(GetParam()); }
    bool T0() const { return GetParam() == Kind::T0; }
    // Selects a file without an answer and forgets the command.
    void SelectQuietly(uint16_t id, Wsc::SelCtrl control = Wsc::SelEf) {
        unsigned char none[4];
        unsigned int length = sizeof none;
        // An EF is looked up in the current DF, so the DF is selected first for any other file.
        // The inner call has the id kDf and so ends the recursion.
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
    // Also a key: the two table tests compare it as text to prepare the card or to expect another
    // outcome. Whoever renames a row has to rename it there as well.
    const char* name;
    uint16_t selected;  // selected quietly first; 0: nothing
    // Runs one operation on the open layer. The Bytes argument takes what is compared with data:
    // mostly the answer itself, in two rows the length that the call reported.
    std::function<int(Wsc&, Bytes&)> run;
    std::vector<std::string> t0;
    std::vector<std::string> t1;
    // The layer maps status words to plain numbers: 6A82 gives 2, 6982 gives 5, 6981 and 6A84 give
    // 8, 6A83 gives 1168. 22 stands for a refused argument or another failing word, and 122 for a
    // buffer that is too small.
    int result;
    std::string data;
    std::string log;
    std::function<void(IsoCard&)> check;
};

// Calls an operation with an output buffer of `capacity` and keeps what it
// returned in `out`.
template <class Operation>
int WithBuffer(Bytes& out, unsigned int capacity, Operation operation) {
    // The length goes in as the capacity and comes out as the size of the answer. After 122 it may
    // hold the size that would have been needed; resizing to that would make up zero bytes, so the
    // output is emptied instead.
    out.assign(capacity, 0);
    unsigned int length = capacity;
    const int rc = operation(out.data(), length);
    out.resize(rc == 122 ? 0 : length);
    return rc;
}

// The content is 3 + 4 + 3 = 10 bytes, the 0A after the tag. With tag and length that makes 12,
// the 0C that GET RESPONSE asks for over T=0.
const std::string kFcpOfMf =
    "6F0A820138"
    "83023F00"
    "8A0105";
// 255 is the largest data length that a one-byte Lc can state.
const std::string kAppend255 = "00E20000FF" + HexOf(Counting(255));

std::vector<Row> FileRows() {
    // 500 bytes from offset 0x10 go as 255 and 245 bytes. The second piece starts at 0x10 + 0xFF =
    // 0x010F with Lc F5, and its first byte is number 255 of the pattern.
    const std::string write500a = "00D60010FF" + HexOf(Counting(255));
    const std::string write500b = "00D6010FF5" + HexOf(Counting(245, 255));
    // The secure-messaging form cuts at 223 bytes (DF). The offsets are 0x10, 0x10 + 0xDF = 0xEF
    // and 0xEF + 0xDF = 0x1CE, and 500 - 446 = 54 bytes (36) are left for the last piece.
    const std::string write223a = "00D60010DF" + HexOf(Counting(223));
    const std::string write223b = "00D600EFDF" + HexOf(Counting(223, 223));
    const std::string write223c = "00D601CE36" + HexOf(Counting(54, 446 & 0xFF));
    return {
        {"SelectMasterFileWithFci",
         0,
         [](Wsc& w, Bytes& out) {
             // Over T=0 a command with data goes without an Le, and the card's answer is fetched
             // by GET RESPONSE with the length it announced. Over T=1 the Le 00 travels with the
             // command and one exchange is enough.
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) {
                 return w.SelectFile(0, Wsc::SelMasterFile, Wsc::SelFci, b, l);
             });
         },
         {"00A40000023F00", "00C000000C"},
         {"00A40000023F0000"},
         0,
         kFcpOfMf,
         "",
         nullptr},
        {"SelectByNameWithoutAnswer",
         0,
         [](Wsc& w, Bytes& out) {
             // No answer is wanted, so no Le is sent and the bytes are the same over both
             // protocols.
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) {
                 return w.SelectFile(kDfName.data(), static_cast<unsigned int>(kDfName.size()), Wsc::SelNoResponse, b,
                                     l);
             });
         },
         {"00A4040C06D27600006601"},
         {"00A4040C06D27600006601"},
         0,
         "",
         "",
         nullptr},
        {"SelectMissingFile",
         kDf,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) {
                 return w.SelectFile(0x6666, Wsc::SelEf, Wsc::SelNoResponse, b, l);
             });
         },
         {"00A4020C026666"},
         {"00A4020C026666"},
         2,
         "",
         "Wsc::SendApdu() => SW=0x6A82",
         nullptr},
        {"SelectAnswerLargerThanBuffer",
         0,
         [](Wsc& w, Bytes& out) {
             // This row keeps the reported length in place of the data: with only four bytes of
             // room the call gives 122 and leaves the 12 bytes needed in l. WithBuffer would drop
             // that value.
             unsigned char b[4];
             unsigned int l = sizeof b;
             const int rc = w.SelectFile(0, Wsc::SelMasterFile, Wsc::SelFci, b, l);
             out = {static_cast<unsigned char>(l)};
             return rc;
         },
         {"00A40000023F00", "00C000000C"},
         {"00A40000023F0000"},
         122,
         "0C",
         "",
         nullptr},
        {"ReadBinaryFileOf300Bytes",
         kBinary,
         [](Wsc& w, Bytes& out) {
             // The file is read with Le 00, up to 256 bytes at a time. At offset 0x100 only 44
             // bytes are left: over T=0 the card answers 6C2C and the layer repeats the read with
             // Le 2C, over T=1 it gets the 44 bytes at once. That short piece ends the loop.
             return WithBuffer(out, 1000, [&](unsigned char* b, unsigned int& l) { return w.ReadBinaryFile(b, l); });
         },
         {"00B0000000", "00B0010000", "00B001002C"},
         {"00B0000000", "00B0010000"},
         0,
         HexOf(Counting(300)),
         "",
         nullptr},
        {"ReadBinaryFileWithSecureMessagingReadsUntil6B00",
         kBinary,
         [](Wsc& w, Bytes& out) {
             // With the flag set, a short piece does not end the loop. One more read goes out at
             // 0x12C, which is 300 and so just past the end, and the card's refusal there is taken
             // as the end of the file: the result is 0 and nothing is logged.
             return WithBuffer(out, 1000,
                               [&](unsigned char* b, unsigned int& l) { return w.ReadBinaryFile(b, l, true); });
         },
         {"00B0000000", "00B0010000", "00B001002C", "00B0012C00"},
         {"00B0000000", "00B0010000", "00B0012C00"},
         0,
         HexOf(Counting(300)),
         "",
         nullptr},
        {"ReadBinaryFileIntoSmallBuffer",
         kBinary,
         [](Wsc& w, Bytes& out) {
             // The first piece of 256 bytes does not fit into 200, so the loop stops there. Unlike
             // SelectFile, the call reports length 0 here and not the size needed.
             unsigned char b[200];
             unsigned int l = sizeof b;
             const int rc = w.ReadBinaryFile(b, l);
             out = {static_cast<unsigned char>(l)};
             return rc;
         },
         {"00B0000000"},
         {"00B0000000"},
         122,
         "00",
         "",
         nullptr},
        {"ReadBinaryFileWithoutPin",
         kSecret,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 1000, [&](unsigned char* b, unsigned int& l) { return w.ReadBinaryFile(b, l); });
         },
         {"00B0000000"},
         {"00B0000000"},
         5,
         "",
         "Wsc::SendApdu() => SW=0x6982 - access denied",
         nullptr},
        {"ReadBinaryShortLe",
         kBinary,
         [](Wsc& w, Bytes& out) {
             // The last four bytes of the file, at 300 - 4 = 0x128. The pattern repeats after 256
             // bytes, so their values start at 0x28. The exact Le spares the repeated read over
             // T=0.
             return WithBuffer(out, 64,
                               [&](unsigned char* b, unsigned int& l) { return w.ReadBinary(0x12C - 4, 4, b, l); });
         },
         {"00B0012804"},
         {"00B0012804"},
         0,
         HexOf(Counting(4, 0x28)),
         "",
         nullptr},
        {"UpdateBinaryInPiecesOf255",
         kBinary,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(500);
             return w.UpdateBinary(0x10, data.data(), 500);
         },
         {write500a, write500b},
         {write500a, write500b},
         0,
         "",
         "",
         [](IsoCard& card) {
             // The write reaches beyond the old end at 300, so the file must have grown to 16 +
             // 500 = 516 bytes with the new data from 0x10 on.
             const Bytes content = card.Content(kBinary);
             ASSERT_EQ(content.size(), 0x10u + 500u);
             EXPECT_EQ(Bytes(content.begin() + 0x10, content.end()), Counting(500));
         }},
        {"UpdateBinaryWithSecureMessagingInPiecesOf223",
         kBinary,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(500);
             return w.UpdateBinary(0x10, data.data(), 500, true);
         },
         {write223a, write223b, write223c},
         {write223a, write223b, write223c},
         0,
         "",
         "",
         nullptr},
        {"UpdateBinaryOfNothingSendsNothing",
         kBinary,
         [](Wsc& w, Bytes&) { return w.UpdateBinary(0, nullptr, 0); },
         {},
         {},
         0,
         "",
         "",
         nullptr},
        {"ReadRecordWhole",
         kRecords,
         [](Wsc& w, Bytes& out) {
             // Length 0 asks for the whole record. Over T=0 the read with Le 00 is repeated with
             // the record's true length, 03.
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) { return w.ReadRecord(2, 0, b, l); });
         },
         {"00B2020400", "00B2020403"},
         {"00B2020400"},
         0,
         "05BBCC",
         "",
         nullptr},
        {"ReadMissingRecordIsNotLogged",
         kRecords,
         [](Wsc& w, Bytes& out) {
             return WithBuffer(out, 64, [&](unsigned char* b, unsigned int& l) { return w.ReadRecord(9, 0, b, l); });
         },
         {"00B2090400"},
         {"00B2090400"},
         1168,
         "",
         "",
         nullptr},
        {"UpdateRecord",
         kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Hex("0A0B0C");
             return w.UpdateRecord(1, data.data(), 3);
         },
         {"00DC0104030A0B0C"},
         {"00DC0104030A0B0C"},
         0,
         "",
         "",
         [](IsoCard& card) { EXPECT_EQ(HexOf(card.Records(kRecords)[0]), "0A0B0C"); }},
        {"UpdateRecordOf256BytesIsRefusedUnsent",
         kRecords,
         [](Wsc& w, Bytes&) {
             // One byte more than a short Lc can state. UpdateRecord refuses this on both readers,
             // even where extended lengths work; AppendRecord below differs in that.
             const Bytes data = Counting(256);
             return w.UpdateRecord(1, data.data(), 256);
         },
         {},
         {},
         22,
         "",
         "Wsc::UpdateRecord() => data of 256 bytes",
         [](IsoCard& card) { EXPECT_EQ(HexOf(card.Records(kRecords)[0]), "01AA"); }},
        {"AppendRecordOf255Bytes",
         kRecords,
         [](Wsc& w, Bytes&) {
             const Bytes data = Counting(255);
             return w.AppendRecord(data.data(), 255);
         },
         {kAppend255},
         {kAppend255},
         0,
         "",
         "",
         [](IsoCard& card) { EXPECT_EQ(card.Records(kRecords).back(), Counting(255)); }},
        {"AppendRecordOf256BytesNeedsExtendedLength",
         kRecords,
         [](Wsc& w, Bytes&) {
             // The only kind of row whose outcome depends on the reader. The extended Lc is 00 01
             // 00: a zero byte as the mark, then 256 in two bytes.
             const Bytes data = Counting(256);
             return w.AppendRecord(data.data(), 256);
         },
         {},
         {"00E20000000100" + HexOf(Counting(256))},
         -1,
         "",
         "",
         nullptr},
        {"AppendRecordOf506BytesIsRefusedUnsent",
         kRecords,
         [](Wsc& w, Bytes&) {
             // Above what AppendRecord takes even with extended lengths, so both readers refuse it
             // before anything is sent.
             const Bytes data = Counting(506);
             return w.AppendRecord(data.data(), 506);
         },
         {},
         {},
         22,
         "",
         "Wsc::AppendRecord() =>",
         nullptr},
        {"AppendRecordBeyondTheRecordLimit",
         kRecords,
         [](Wsc& w, Bytes&) {
             // The first append takes the last free place and the second is the one refused. The
             // expected log holds both commands, so a refusal of the first would be noticed.
             const Bytes data = Hex("77");
             const int first = w.AppendRecord(data.data(), 1);
             return first != 0 ? first : w.AppendRecord(data.data(), 1);
         },
         {"00E2000001"
          "77",
          "00E2000001"
          "77"},
         {"00E2000001"
          "77",
          "00E2000001"
          "77"},
         8,
         "",
         "Wsc::SendApdu() => SW=0x6981 - record limit exceeded",
         nullptr},
        {"SearchRecord",
         kRecords,
         [](Wsc& w, Bytes& out) {
             // The card answers with the numbers of the matching records and not with their
             // content, here the single byte 02.
             const Bytes pattern = Hex("BB");
             return WithBuffer(out, 16, [&](unsigned char* b, unsigned int& l) {
                 return w.SearchRecord(Wsc::SearchAnywhere, 1, pattern.data(), 1, b, l);
             });
         },
         {"00A2010401BB", "00C0000001"},
         {"00A2010401BB00"},
         0,
         "02",
         "",
         nullptr},
        {"SearchRecordWithoutMatch",
         kRecords,
         [](Wsc& w, Bytes& out) {
             const Bytes pattern = Hex("EE");
             return WithBuffer(out, 16, [&](unsigned char* b, unsigned int& l) {
                 return w.SearchRecord(Wsc::SearchAnywhere, 1, pattern.data(), 1, b, l);
             });
         },
         {"00A2010401EE"},
         {"00A2010401EE00"},
         1168,
         "",
         "",
         nullptr},
        {"CreateAndActivateFile",
         kDf,
         [](Wsc& w, Bytes&) {
             // The FCP describes file 5004 in 14 bytes (0E). ActivateFile names no file, so it
             // relies on the new file being the current one after its creation.
             const Bytes fcp = Hex("620E8201018302500480020010880120");
             const int rc = w.CreateFile(Wsc::ElementaryFile, fcp.data(), static_cast<unsigned int>(fcp.size()));
             return rc != 0 ? rc : w.ActivateFile();
         },
         {"00E0000010620E8201018302500480020010880120", "00440000"},
         {"00E0000010620E8201018302500480020010880120", "00440000"},
         0,
         "",
         "",
         [](IsoCard& card) {
             EXPECT_TRUE(card.Exists(0x5004));
             EXPECT_TRUE(card.Active(0x5004));
         }},
        {"CreateFileWithoutSpace",
         kDf,
         [](Wsc& w, Bytes&) {
             // Asks for 0x1000 bytes. The loops reduce the free space of the card for this row,
             // which they recognise by its name.
             const Bytes fcp = Hex("620B8201018302500480021000");
             return w.CreateFile(Wsc::ElementaryFile, fcp.data(), static_cast<unsigned int>(fcp.size()));
         },
         {"00E000000D620B8201018302500480021000"},
         {"00E000000D620B8201018302500480021000"},
         8,
         "",
         "Wsc::SendApdu() => SW=0x6A84 - not enough file space",
         nullptr},
        {"CreateFileWithLongFcpIsRefusedUnsent",
         kDf,
         [](Wsc& w, Bytes&) {
             const Bytes fcp = Counting(256);
             return w.CreateFile(Wsc::ElementaryFile, fcp.data(), 256);
         },
         {},
         {},
         22,
         "",
         "Wsc::CreateFile() => data of 256 bytes",
         nullptr},
        {"DeleteFile",
         kDf,
         [](Wsc& w, Bytes&) { return w.DeleteFile(Wsc::ElementaryFile, kSecret); },
         {"00E40200025002"},
         {"00E40200025002"},
         0,
         "",
         "",
         [](IsoCard& card) { EXPECT_FALSE(card.Exists(kSecret)); }},
        {"DeleteProtectedFile",
         kDf,
         [](Wsc& w, Bytes&) { return w.DeleteFile(Wsc::ElementaryFile, kBinary); },
         {"00E40200025001"},
         {"00E40200025001"},
         5,
         "",
         "Wsc::SendApdu() => SW=0x6982 - access denied",
         [](IsoCard& card) { EXPECT_TRUE(card.Exists(kBinary)); }},
        {"DeleteDedicatedFileUsesP1Of01",
         IsoCard::kMasterFile,
         [](Wsc& w, Bytes&) { return w.DeleteFile(Wsc::DedicatedFile, kDf); },
         {"00E40100025000"},
         {"00E40100025000"},
         0,
         "",
         "",
         [](IsoCard& card) { EXPECT_FALSE(card.Exists(kDf)); }},
    };
}

class WscFileTest : public WscCardTest {};

// Each row starts on a new layout and a reopened connection. What is judged is what the row itself
// adds: the card log is cleared after the quiet selection, and the core log is compared from
// linesBefore on.
TEST_P(WscFileTest, EveryFileAndRecordCommandSendsItsBytesAndMapsTheAnswer) {
    for (const Row& row : FileRows()) {
        SCOPED_TRACE(row.name);
        LayOut(Card());
        // Makes DeleteProtectedFile meet a refusal. Reading and updating kBinary still work, as
        // its other rows show.
        Card().Protect(kBinary);
        if (std::string(row.name) == "CreateFileWithoutSpace")
            Card().SetFreeSpace(4);
        // Closing resets the card, so neither a verified PIN nor a selected file of the previous
        // row is left.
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
        // A row with -1 expects two outcomes, 22 over T=0 and 0 over T=1. Any other number must be
        // the same on both cards.
        EXPECT_EQ(rc, row.result == -1 ? (T0() ? 22 : 0) : row.result);
        EXPECT_EQ(HexOf(out), row.data);
        const std::vector<std::string> lines = m_log.Lines();
        const std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore), lines.end());
        // The message of a refused long append belongs to the T=0 run alone, so it is chosen here
        // and not written in the row, whose empty log text holds for T=1.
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

// The same table through the secure-messaging layer with a session open on
// the T=1 card: the card unwraps every command to the plain layer's bytes,
// except that ReadBinaryFile and UpdateBinary take their secure-messaging
// form, and every result, answer and log record stays the same.
class WscSecureFileTest : public WscCardTest {};

TEST_P(WscSecureFileTest, EveryFileAndRecordCommandWorksUnchangedInASession) {
    SettingsFolders settings;
    settings.WriteSystem(cardloft_testing::DeviceAuthSettings());
    GetConfigCore()->Load();
    // In a session the two calls switch to their secure-messaging form without the flag being
    // passed. Such a row keeps its result and data but takes its expected commands from the row
    // named here.
    const std::map<std::string, std::string> secureForm{
        {"ReadBinaryFileOf300Bytes", "ReadBinaryFileWithSecureMessagingReadsUntil6B00"},
        {"UpdateBinaryInPiecesOf255", "UpdateBinaryWithSecureMessagingInPiecesOf223"}};
    const std::vector<Row> rows = FileRows();
    const auto named = [&](const std::string& name) {
        // Dereferences the result of the search directly, so the name must be in the table.
        return *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 255 bytes of short-form data grow past a short Lc once wrapped:
        // the provider refuses them (106), the session ends, nothing is sent.
        const bool tooLongWrapped = std::string(row.name) == "AppendRecordOf255Bytes";
        LayOut(Card());
        // Has to follow LayOut, which starts the card from blank.
        cardloft_testing::EnableDeviceAuth(Card());
        Card().Protect(kBinary);
        if (std::string(row.name) == "CreateFileWithoutSpace")
            Card().SetFreeSpace(4);
        m_wsc.reset();  // one connection holds the card at a time
        // Opens and authenticates through its own type, then moves into the base pointer, so that
        // SelectQuietly and the rows use the session without knowing of it.
        auto layer = std::make_unique<SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>>(
            std::make_unique<CardConnectionManagerReaderName>(ReaderOf(GetParam()).c_str()), true);
        ASSERT_EQ(layer->Open(5000, kProtocols), 0);
        ASSERT_EQ(layer->Authenticate(), 0);
        m_wsc = std::move(layer);
        if (row.selected == IsoCard::kMasterFile)
            SelectQuietly(0, Wsc::SelMasterFile);
        else if (row.selected == kDf)
            SelectQuietly(kDf, Wsc::SelChildDf);
        else if (row.selected != 0)
            SelectQuietly(row.selected);
        // The quiet selections went through the session too. Their unwrapped forms must go, so
        // that the list holds the commands of the row alone.
        Card().ClearPlainCommands();
        const size_t linesBefore = m_log.Lines().size();
        Bytes out;
        const int rc = row.run(*m_wsc, out);
        const auto secure = secureForm.find(row.name);
        const std::vector<std::string>& apdus = secure == secureForm.end() ? row.t1 : named(secure->second).t1;
        std::vector<std::string> plain;
        for (const Bytes& command : Card().PlainCommands())
            plain.push_back(HexOf(command));
        // The refusal closes the session, so this row ends here: the checks below expect the plain
        // commands of the table and a session that is still open.
        if (tooLongWrapped) {
            EXPECT_TRUE(plain.empty());
            EXPECT_EQ(rc, Pcsc::SecurityViolation);
            EXPECT_TRUE(m_log.Contains("exceeds the maximum value of a short Lc field (255)."));
            // The cast is valid because m_wsc was given a layer of exactly this type above.
            EXPECT_FALSE(static_cast<SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>&>(*m_wsc)
                             .IsSecureMessagingSessionOpen());
            continue;
        }
        EXPECT_EQ(plain, apdus);
        // This suite runs on the T=1 card only, where a command that needs extended lengths
        // succeeds.
        EXPECT_EQ(rc, row.result == -1 ? 0 : row.result);
        EXPECT_EQ(HexOf(out), row.data);
        const std::vector<std::string> lines = m_log.Lines();
        const std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore), lines.end());
        if (row.log.empty()) {
            EXPECT_TRUE(added.empty()) << (added.empty() ? "" : added.front());
        } else {
            bool found = false;
            for (const std::string& line : added)
                found = found || line.find(row.log) != std::string::npos;
            EXPECT_TRUE(found) << row.log;
        }
        if (row.check)
            row.check(Card());
        // The session has to outlast rows that the card answers with an error word as well; a
        // failed command is no reason to end it.
        EXPECT_TRUE(Card().SessionOpen());
    }
    m_wsc.reset();
    GetConfigCore()->Load();
}

INSTANTIATE_TEST_SUITE_P(T1Card, WscSecureFileTest, ::testing::Values(Kind::T1), KindName);

std::string Str(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The texts of the log records written since `before` lines.
std::vector<std::string> Since(const CoreLogCapture& log, size_t before) {
    const std::vector<std::string> lines = log.Lines();
    // The min keeps the start within the list, should the log hold fewer lines than when it was
    // counted.
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end());
}

bool AnyHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

class WscPinTest : public WscCardTest {};

TEST_P(WscPinTest, WrongPinsCountDownOnTheCardUntilItBlocks) {
    const Bytes wrong{'0', '0', '0', '0', '0', '0'};
    struct Step {
        int result;
        unsigned int tries;
        const char* log;
    };
    // The counter starts at 3, so the wrong tries give 63C2, 63C1 and 63C0. The fourth meets a
    // blocked PIN, and 6983 carries no count, so tries keeps the 99 it was given.
    const Step steps[] = {
        {Pcsc::WrongChv, 2, "Wsc::SendApdu() => SW=0x63C2 - wrong auth. code"},
        {Pcsc::WrongChv, 1, "Wsc::SendApdu() => SW=0x63C1 - wrong auth. code"},
        {Pcsc::WrongChv, 0, "Wsc::SendApdu() => SW=0x63C0 - wrong auth. code"},
        {Pcsc::ChvBlocked, 99, "Wsc::SendApdu() => SW=0x6983 - auth. code blocked"},
    };
    for (const Step& step : steps) {
        const size_t before = m_log.Lines().size();
        unsigned int tries = 99;
        EXPECT_EQ(m_wsc->Verify(kPin, wrong.data(), 6, tries), step.result);
        EXPECT_EQ(tries, step.tries);
        EXPECT_TRUE(AnyHas(Since(m_log, before), step.log)) << step.log;
    }
    EXPECT_EQ(Card().TriesLeft(kPin), 0);
    // The right PIN no longer helps; the query says blocked too.
    unsigned int tries = 99;
    EXPECT_EQ(m_wsc->Verify(kPin, kPinValue.data(), 6, tries), Pcsc::ChvBlocked);
    // Without PIN data VERIFY is only a query, and for a blocked PIN that gives the same result as
    // a real attempt.
    EXPECT_EQ(m_wsc->Verify(kPin, nullptr, 0, tries), Pcsc::ChvBlocked);
    EXPECT_EQ(tries, 99u);
    EXPECT_EQ(CardLog(GetParam()).front(),
              "00200081063030303030"
              "30");
}

TEST_P(WscPinTest, QueryVerifyAndCloseResetTheSecurityState) {
    unsigned int tries = 99;
    // A query on a PIN that is not verified returns 0 and the tries left; it neither fails nor
    // uses up a try.
    EXPECT_EQ(m_wsc->Verify(kPin, nullptr, 0, tries), 0);
    EXPECT_EQ(tries, 3u);
    EXPECT_EQ(m_wsc->Verify(kPin, kPinValue.data(), 6, tries), 0);
    tries = 99;
    // Length 0 alone makes it a query, although the pointer is valid. A verified PIN is answered
    // without a count, so tries stays at 99.
    EXPECT_EQ(m_wsc->Verify(kPin, kPinValue.data(), 0, tries), 0);  // query: verified, 9000
    EXPECT_EQ(tries, 99u);
    EXPECT_EQ(CardLog(GetParam()), (std::vector<std::string>{"00200081", "0020008106313233343536", "00200081"}));
    EXPECT_TRUE(Card().Verified(kPin));
    // Closing resets the card: the PIN must be verified again.
    m_wsc->Close();
    EXPECT_FALSE(m_wsc->IsOpened());
    ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
    EXPECT_FALSE(Card().Verified(kPin));
    EXPECT_EQ(m_wsc->Verify(kPin, nullptr, 0, tries), 0);
    EXPECT_EQ(tries, 3u);
}

TEST_P(WscPinTest, PinsAreCutToTwelveBytesAndNeverLogged) {
    const Bytes longPin = Counting(15, '1');
    // The card gets the first 12 of the 15 bytes as its PIN. The verification below can succeed
    // only if the layer cuts its input to the same 12.
    Card().AddPin(kPin, Bytes(longPin.begin(), longPin.begin() + 12), 3, kPuk);
    unsigned int tries = 99;
    EXPECT_EQ(m_wsc->Verify(kPin, longPin.data(), 15, tries), 0);
    EXPECT_EQ(CardLog(GetParam()).back(), "002000810C" + HexOf(Bytes(longPin.begin(), longPin.begin() + 12)));
    // A wrong change and a good one, then a wrong verify: nothing of the
    // PINs reaches the log at level Info.
    const Bytes newPin{'9', '8', '7', '6', '5', '4'};
    const Bytes oldPin(longPin.begin(), longPin.begin() + 12);
    // The PUK serves as a wrong old PIN here, which costs one of the three tries.
    EXPECT_EQ(m_wsc->ChangeAuthCode(kPin, kPukValue.data(), 8, newPin.data(), 6, false, tries), Pcsc::WrongChv);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(m_wsc->ChangeAuthCode(kPin, oldPin.data(), 12, newPin.data(), 6, false, tries), 0);
    // Old and new PIN follow each other without a separator: 12 + 6 = 18 bytes, Lc 12.
    EXPECT_EQ(CardLog(GetParam()).back(), "0024008112" + HexOf(oldPin) + HexOf(newPin));
    EXPECT_EQ(Card().PinValue(kPin), newPin);
    EXPECT_EQ(m_wsc->Verify(kPin, oldPin.data(), 12, tries), Pcsc::WrongChv);
    // With a lower log level the search below would find nothing for the wrong reason.
    ASSERT_GE(gLog.GetLevel(), LogInfo);
    for (const std::string& line : m_log.Lines()) {
        // Looks for each secret both as plain text and in hex, since a logged APDU would show it
        // in hex.
        for (const Bytes& secret : {oldPin, newPin, kPukValue}) {
            EXPECT_EQ(line.find(Str(secret)), std::string::npos) << line;
            EXPECT_EQ(line.find(HexOf(secret)), std::string::npos) << line;
        }
    }
}

TEST_P(WscPinTest, ResetRetryCounterInEveryMode) {
    const Bytes wrong{'0', '0', '0', '0', '0', '0'};
    const Bytes newPin{'5', '5', '5', '5', '5', '5'};
    const Bytes wrongReset{'0', '0', '0', '0', '0', '0', '0', '0'};
    // Uses up the three tries that LayOut has given, then forgets the three VERIFY commands, so
    // that the later comparison sees the reset command alone.
    auto block = [&] {
        unsigned int tries = 0;
        for (int i = 0; i < 3; ++i)
            m_wsc->Verify(kPin, wrong.data(), 6, tries);
        ASSERT_EQ(Card().TriesLeft(kPin), 0);
        Card().ClearLog();
    };
    struct Case {
        const char* name;
        bool blockFirst;
        bool pukVerified;
        Wsc::RrcDataMode mode;
        Bytes reset;
        Bytes fresh;
        std::string apdu;
        int result;
        const char* log;
    };
    // P1 joins the high digit 1 with the mode, giving 10, 11, 12 and 13. Mode 0 sends the reset
    // code and then the new PIN, 8 + 6 = 14 bytes (0E); mode 1 sends the reset code alone, mode 2
    // the new PIN alone, and mode 3 nothing, even though both codes are passed in.
    const Case cases[] = {
        {"mode 0 with p1High 1", true, false, Wsc::RrcResetAndNewCode, kPukValue, newPin,
         "002C10810E" + HexOf(kPukValue) + HexOf(newPin), 0, nullptr},
        {"mode 1 unblocks",
         true,
         false,
         Wsc::RrcResetCodeOnly,
         kPukValue,
         {},
         "002C118108" + HexOf(kPukValue),
         0,
         nullptr},
        {"mode 1 on a PIN that is not blocked",
         false,
         false,
         Wsc::RrcResetCodeOnly,
         kPukValue,
         {},
         "002C118108" + HexOf(kPukValue),
         22,
         "Wsc::SendApdu() => SW=0x6985 - auth. code not blocked"},
        {"mode 1 with a wrong reset code",
         true,
         false,
         Wsc::RrcResetCodeOnly,
         wrongReset,
         {},
         "002C118108" + HexOf(wrongReset),
         Pcsc::WrongChv,
         "Wsc::SendApdu() => SW=0x63C2 - wrong reset code"},
        {"mode 2 without the reset code verified",
         true,
         false,
         Wsc::RrcNewCodeOnly,
         {},
         newPin,
         "002C128106" + HexOf(newPin),
         5,
         "Wsc::SendApdu() => SW=0x6982 - access denied"},
        {"mode 2 after the reset code was verified",
         true,
         true,
         Wsc::RrcNewCodeOnly,
         {},
         newPin,
         "002C128106" + HexOf(newPin),
         0,
         nullptr},
        {"mode 3 sends no data", true, true, Wsc::RrcNoData, kPukValue, newPin, "002C1381", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayOut(Card());
        m_wsc->Close();
        ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
        if (c.blockFirst)
            block();
        unsigned int tries = 99;
        // Modes 2 and 3 do not carry the reset code in the command, so the card must have seen it
        // in a VERIFY before. The row without this step is refused with 6982.
        if (c.pukVerified) {
            ASSERT_EQ(m_wsc->Verify(kPuk, kPukValue.data(), 8, tries), 0);
            Card().ClearLog();
        }
        const size_t before = m_log.Lines().size();
        // The new code comes before the reset code in the argument list, while the command carries
        // them in the opposite order. Absent codes are passed as null with length 0.
        const int rc = m_wsc->ResetAuthCode(
            c.mode, kPin, c.fresh.empty() ? nullptr : c.fresh.data(), static_cast<unsigned int>(c.fresh.size()), 1,
            c.reset.empty() ? nullptr : c.reset.data(), static_cast<unsigned int>(c.reset.size()), false, tries);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(CardLog(GetParam()), std::vector<std::string>{c.apdu});
        if (c.log) {
            EXPECT_TRUE(AnyHas(Since(m_log, before), c.log)) << c.log;
        }
        if (c.result == 0) {
            EXPECT_EQ(Card().TriesLeft(kPin), 3);
        }
        // Modes 1 and 3 unblock the PIN but leave its value, so the new value is checked for the
        // other two.
        if (c.result == 0 && c.mode != Wsc::RrcResetCodeOnly && c.mode != Wsc::RrcNoData) {
            EXPECT_EQ(Card().PinValue(kPin), newPin);
        }
    }
    // A deactivated PIN.
    LayOut(Card());
    // A deactivated PIN gives the same result as a blocked one, even with the right PUK.
    Card().Deactivate(kPin);
    unsigned int tries = 0;
    EXPECT_EQ(
        m_wsc->ResetAuthCode(Wsc::RrcResetAndNewCode, kPin, newPin.data(), 6, 1, kPukValue.data(), 8, false, tries),
        Pcsc::ChvBlocked);
}

INSTANTIATE_TEST_SUITE_P(BothCards, WscPinTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

// The openssl command checks what the card's keys produced.
class WscKeyTest : public WscCardTest {
protected:
    void SetUp() override {
        WscCardTest::SetUp();
        // A skip or a fatal failure in the base method ends just that method, so it has to be
        // asked for here; otherwise the code below would use a card or a layer that is not there.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Use of this key needs kPin, which is verified once below for all the tests. The public
        // half goes into key.pem, the only thing that openssl learns of the card.
        Card().AddRsaKey(kKey, 2048, kPin);
        tolvane_testing::WriteFile(m_dir.File("key.pem"), Card().PublicKeyPem(kKey));
        unsigned int tries = 0;
        ASSERT_EQ(m_wsc->Verify(kPin, kPinValue.data(), 6, tries), 0);
        Card().ClearLog();
    }

    // openssl pkeyutl -verify of a PKCS #1 v1.5 signature over `input`.
    bool OpensslVerifies(const Bytes& input, const Bytes& signature) {
        // No digest is named in the command, so openssl compares the block recovered from the
        // signature with the input as it stands. That is why one helper serves a bare hash, a
        // DigestInfo and a challenge.
        tolvane_testing::WriteFile(m_dir.File("in.bin"), Str(input));
        tolvane_testing::WriteFile(m_dir.File("sig.bin"), Str(signature));
        const tolvane_testing::ProcessResult result =
            tolvane_testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", m_dir.File("key.pem"), "-in",
                                  m_dir.File("in.bin"), "-sigfile", m_dir.File("sig.bin")});
        return result.exitCode == 0 && result.out.find("Signature Verified Successfully") != std::string::npos;
    }

    // Encrypts with the card's public key under the default padding of pkeyutl, PKCS #1 v1.5, so
    // that only the key on the card can recover the text.
    Bytes OpensslEncrypt(const Bytes& plain) {
        tolvane_testing::WriteFile(m_dir.File("plain.bin"), Str(plain));
        const tolvane_testing::ProcessResult result =
            tolvane_testing::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", m_dir.File("key.pem"), "-in",
                                  m_dir.File("plain.bin"), "-out", m_dir.File("crypt.bin")});
        if (result.exitCode != 0)
            throw std::runtime_error("openssl pkeyutl -encrypt failed: " + result.err);
        return Hex(tolvane_testing::HexUpper(tolvane_testing::ReadFile(m_dir.File("crypt.bin"))));
    }

    void SetEnvironment(Wsc::MseCrt crt) {
        // Tag 84 with one byte, the reference of the key; that byte must stay equal to kKey.
        const Bytes reference = Hex("840102");
        ASSERT_EQ(m_wsc->Mse(Wsc::MseSetCompute, crt, reference.data(), 3), 0);
        Card().ClearLog();
    }

    tolvane_testing::TempDir m_dir;
};

TEST_P(WscKeyTest, SignaturesOfEveryModeVerifyWithOpenssl) {
    SetEnvironment(Wsc::CrtSignature);
    const Bytes hash = Counting(32, 0xA0);
    // SHA-256 DigestInfo prefix (RFC 8017 9.2 note 1) and the hash.
    const Bytes digestInfo = [&] {
        // 19 bytes of prefix and 32 of hash make 51 bytes, the Lc 33 in mode1.
        Bytes d = Hex("3031300D060960864801650304020105000420");
        d.insert(d.end(), hash.begin(), hash.end());
        return d;
    }();
    // A command without data has an Le of one byte in short form and of three bytes in extended
    // form, hence 00 against 00 00 00.
    const std::string signLe = T0() ? "002A9E9A00" : "002A9E9A000000";
    struct Case {
        const char* name;
        Wsc::HashPassingMode mode;
        Bytes data;
        std::vector<std::string> apdus;
    };
    // The hash is wrapped in tag 90 with length 20 (32), which makes 34 bytes, Lc 22. The signing
    // command that follows needs no data any more.
    const std::string hashApdu = "002A90A0229020" + HexOf(hash);
    // Over T=0 the signature of 256 bytes is fetched with GET RESPONSE and Le 00. Over T=1 the Lc
    // is extended, 00 00 33, and since it already marks the form, the Le takes just two bytes.
    const std::vector<std::string> mode1 =
        T0() ? std::vector<std::string>{"002A9E9A33" + HexOf(digestInfo), "00C0000000"}
             : std::vector<std::string>{"002A9E9A000033" + HexOf(digestInfo) + "0000"};
    const Case cases[] = {
        {"hash first", Wsc::HashFirst, hash, {hashApdu, signLe}},
        {"data in the command", Wsc::DataInCommand, digestInfo, mode1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Card().ClearLog();
        unsigned char signature[600];
        unsigned int length = sizeof signature;
        ASSERT_EQ(
            m_wsc->ComputeSignature(c.data.data(), static_cast<unsigned int>(c.data.size()), signature, length, c.mode),
            0);
        EXPECT_EQ(CardLog(GetParam()), c.apdus);
        ASSERT_EQ(length, 256u);
        EXPECT_TRUE(OpensslVerifies(c.data, Bytes(signature, signature + length)));
    }
    // Mode 2: the card signs the hash it already holds.
    const Bytes putHash = Hex(hashApdu);
    unsigned char answer[16];
    unsigned int answerLength = sizeof answer;
    unsigned int sw = 0x9000;
    // Sends the hash command by itself, with 9000 as the status word to expect, so that the
    // following ComputeSignature has nothing to pass on and may give a null pointer.
    ASSERT_EQ(m_wsc->SendApdu(putHash.data(), static_cast<unsigned int>(putHash.size()), answer, answerLength, sw), 0);
    Card().ClearLog();
    unsigned char signature[600];
    unsigned int length = sizeof signature;
    ASSERT_EQ(m_wsc->ComputeSignature(nullptr, 0, signature, length, Wsc::DataOnCard), 0);
    EXPECT_EQ(CardLog(GetParam()), std::vector<std::string>{signLe});
    EXPECT_TRUE(OpensslVerifies(hash, Bytes(signature, signature + length)));
    // A buffer too small for the signature: 122 with the length needed.
    length = 100;
    ASSERT_EQ(m_wsc->ComputeSignature(hash.data(), 32, signature, length, Wsc::HashFirst), 122);
    EXPECT_EQ(length, 256u);

    // Internal authentication with the key of the authentication template.
    SetEnvironment(Wsc::CrtAuthentication);
    const Bytes challenge = Counting(20, 0x11);
    length = sizeof signature;
    ASSERT_EQ(m_wsc->InternalAuthenticate(challenge.data(), 20, signature, length), 0);
    // The first entry is compared, as a GET RESPONSE follows over T=0. The challenge of 20 bytes
    // fits a short Lc (14), so the T=1 form ends with a one-byte Le.
    EXPECT_EQ(CardLog(GetParam()).front(),
              (T0() ? "0088000014" : "0088000014") + HexOf(challenge) + (T0() ? "" : "00"));
    EXPECT_TRUE(OpensslVerifies(challenge, Bytes(signature, signature + length)));
}

TEST_P(WscKeyTest, DataThatWouldBeCutIsRefusedWithoutSending) {
    const Bytes big = Counting(300);
    unsigned char out[600];
    unsigned int length = sizeof out;
    struct Case {
        const char* name;
        std::function<int()> run;
        const char* log;
    };
    // The limit for a hash is 253, since its tag and length byte take two of the 255 bytes of a
    // short Lc. On the T=0 reader the long cryptogram is refused for the missing extended lengths
    // before its size is looked at, hence the two log texts.
    const Case cases[] = {
        {"a hash above 253 bytes",
         [&] { return m_wsc->ComputeSignature(big.data(), 254, out, length, Wsc::HashFirst); },
         "Wsc::ComputeSignature() => data of 254 bytes"},
        {"an environment above 255 bytes",
         [&] { return m_wsc->Mse(Wsc::MseSetCompute, Wsc::CrtSignature, big.data(), 256); },
         "Wsc::Mse() => data of 256"},
        {"a challenge above 255 bytes", [&] { return m_wsc->InternalAuthenticate(big.data(), 256, out, length); },
         "Wsc::InternalAuthenticate() => data of 256"},
        {"a cryptogram above 512 bytes",
         [&] { return m_wsc->DecipherCmdExtendedLcLe(big.data(), 513, out, length, Wsc::SchemeRsaPkcs1); },
         T0() ? "Wsc::DecipherCmdExtendedLcLe() => Does not support extended length encoding."
              : "Wsc::DecipherCmdExtendedLcLe() => cryptogramLength 0x201 "},
    };
    Bytes big513 = Counting(513);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_log.Lines().size();
        EXPECT_EQ(c.run(), 22);
        EXPECT_TRUE(CardLog(GetParam()).empty());
        EXPECT_TRUE(AnyHas(Since(m_log, before), c.log)) << c.log;
    }
    // Mode 1 above 255 bytes: refused on the short-length reader, sent with
    // an extended Lc on the other.
    const size_t before = m_log.Lines().size();
    const int rc = m_wsc->ComputeSignature(big.data(), 256, out, length, Wsc::DataInCommand);
    if (T0()) {
        EXPECT_EQ(rc, 22);
        EXPECT_TRUE(CardLog(GetParam()).empty());
        EXPECT_TRUE(AnyHas(Since(m_log, before),
                           "Wsc::ComputeSignature() => Does not support extended length encoding but has long data."));
    } else {
        ASSERT_EQ(CardLog(GetParam()).size(), 1u);
        EXPECT_EQ(CardLog(GetParam())[0].substr(0, 14), "002A9E9A000100");
        // Four header bytes and three of extended Lc, the 256 data bytes and two of Le, each
        // written as two hex digits.
        EXPECT_EQ(CardLog(GetParam())[0].size(), 2 * (7u + 256u + 2u));
    }
}

TEST_P(WscKeyTest, CryptogramsFromOpensslDecipherChainedAndExtended) {
    SetEnvironment(Wsc::CrtConfidentiality);
    const Bytes plain = Counting(40, 0x30);
    const Bytes cryptogram = OpensslEncrypt(plain);
    ASSERT_EQ(cryptogram.size(), 256u);
    // The data field is one leading byte 81 and the cryptogram, 257 bytes in all and so too long
    // for a short Lc.
    Bytes field{0x81};
    field.insert(field.end(), cryptogram.begin(), cryptogram.end());
    unsigned char out[600];
    unsigned int length = sizeof out;
    ASSERT_EQ(m_wsc->DecipherCmdChained(cryptogram.data(), 256, out, length, Wsc::SchemeRsaPkcs1), 0);
    EXPECT_EQ(Bytes(out, out + length), plain);
    // The chained form cuts the 257 bytes at 224 (E0) and leaves 33 (21). Class byte 10 marks the
    // first part as not the last, 00 closes the chain, and only the last part has an answer: the
    // 40 bytes (28) fetched over T=0.
    const std::string first = "102A8086E0" + HexOf(Bytes(field.begin(), field.begin() + 224));
    const std::string last = "002A808621" + HexOf(Bytes(field.begin() + 224, field.end()));
    const std::vector<std::string> chained =
        T0() ? std::vector<std::string>{first, last, "00C0000028"} : std::vector<std::string>{first, last + "00"};
    EXPECT_EQ(CardLog(GetParam()), chained);

    Card().ClearLog();
    length = sizeof out;
    const int rc = m_wsc->DecipherCmdExtendedLcLe(cryptogram.data(), 256, out, length, Wsc::SchemeRsaPkcs1);
    if (T0()) {
        EXPECT_EQ(rc, 22);
        EXPECT_TRUE(CardLog(GetParam()).empty());
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Bytes(out, out + length), plain);
    // The whole field goes in one command: extended Lc 00 01 01 is 257, and Le follows in two
    // bytes.
    EXPECT_EQ(CardLog(GetParam()), std::vector<std::string>{"002A8086000101" + HexOf(field) + "0000"});
}

TEST_P(WscKeyTest, GenerateTerminateAndRestore) {
    // A second key, so that generating and terminating leave the one from SetUp alone. At 1024
    // bits its modulus has 128 bytes, which fixes the lengths checked below.
    Card().AddRsaKey(0x03, 1024, kPin);
    const Bytes reference = Hex("840103");
    ASSERT_EQ(m_wsc->Mse(Wsc::MseSetCompute, Wsc::CrtSignature, reference.data(), 3), 0);
    EXPECT_EQ(CardLog(GetParam()), std::vector<std::string>{"002241B603840103"});
    Card().ClearLog();
    // Over T=0 the 7-byte command goes as 00 46 80 00 00; the card's 6Cxx
    // is not followed up, since more than 5 bytes were given.
    if (T0()) {
        EXPECT_EQ(m_wsc->GenerateAsymKeyPair(Wsc::GenerateAndReadKey, Wsc::GenerateNoFlag), 22);
        EXPECT_EQ(CardLog(GetParam()), std::vector<std::string>{"0046800000"});
        return;
    }
    // Without a buffer the public key in the answer gives 122.
    EXPECT_EQ(m_wsc->GenerateAsymKeyPair(Wsc::GenerateAndReadKey, Wsc::GenerateNoFlag), 122);
    EXPECT_EQ(CardLog(GetParam()).front(), "00468000000000");
    unsigned char out[400];
    unsigned int length = sizeof out;
    ASSERT_EQ(m_wsc->GenerateAsymKeyPair(Wsc::GenerateAndReadKey, Wsc::GenerateNoFlag, out, length), 0);
    // 7F49 { 81 modulus, 82 exponent }: the modulus is the card's new key's,
    // as openssl prints it.
    ASSERT_EQ(length, 140u);
    // The modulus object has 3 + 128 bytes and the exponent object 5, together 136 (88). With the
    // four bytes 7F 49 81 88 in front that makes 140, the modulus starts at 7 and the exponent
    // object at 135.
    EXPECT_EQ(HexOf(Bytes(out, out + 7)), "7F498188818180");
    // Exported after the last generation, because the answer has to be compared with the key that
    // the card holds now.
    tolvane_testing::WriteFile(m_dir.File("new.pem"), Card().PublicKeyPem(0x03));
    const tolvane_testing::ProcessResult modulus =
        tolvane_testing::Run({"openssl", "rsa", "-pubin", "-in", m_dir.File("new.pem"), "-noout", "-modulus"});
    EXPECT_EQ(modulus.out, "Modulus=" + HexOf(Bytes(out + 7, out + 7 + 128)) + "\n");
    EXPECT_EQ(HexOf(Bytes(out + 135, out + 140)), "8203010001");

    // A refusal for want of the key's PIN (6982) is a failed command like
    // any other word.
    Card().InjectStatus(1, 0x6982);
    EXPECT_EQ(m_wsc->TerminateKey(0x03), 22);
    // The card answered with the injected word and did not carry out the command, so the key must
    // still be there.
    EXPECT_TRUE(Card().HasKey(0x03));

    Card().ClearLog();
    EXPECT_EQ(m_wsc->TerminateKey(0x03), 0);
    EXPECT_FALSE(Card().HasKey(0x03));
    // The key is gone already, so the card refuses this one. The log below therefore shows the
    // same terminate command twice, followed by the restore.
    EXPECT_EQ(m_wsc->TerminateKey(0x03), 22);
    EXPECT_EQ(m_wsc->MseRestore(0x03), 0);
    EXPECT_EQ(CardLog(GetParam()), (std::vector<std::string>{"00E6210007B60584038003"
                                                             "00",
                                                             "00E6210007B60584038003"
                                                             "00",
                                                             "0022F303"}));
}

INSTANTIATE_TEST_SUITE_P(BothCards, WscKeyTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

// The Ingenico exchange with pause and budget from the settings file.
class WscTerminalTest : public WscCardTest {
protected:
    // Writes the total time for one entry and a fixed pause of 50 ms into the settings file. The
    // Load call is what makes the new values take effect.
    void Configure(const std::string& budgetMs) {
        m_settings.WriteSystem("[Core]\nProprietaryApduTimeoutMs=" + budgetMs + "\nProprietaryApduSleepTimeoutMs=50\n");
        GetConfigCore()->Load();
    }
    void TearDown() override {
        WscCardTest::TearDown();
        GetConfigCore()->Load();
    }
    SettingsFolders m_settings;
};

TEST_P(WscTerminalTest, PollsWhileTheUserTypesAndAbortsWhenTheBudgetIsSpent) {
    using Clock = std::chrono::steady_clock;
    Configure("300");
    unsigned char out[64];
    unsigned int length = sizeof out;
    unsigned int sw = 0x9000;
    // 6100 means that the user is still typing, so the layer asks again. Two such answers mean two
    // pauses of 50 ms, hence the lower bound of 100 ms below.
    Card().ScriptTerminal({Hex("6100"), Hex("6100"), Hex("9000")});
    Clock::time_point start = Clock::now();
    EXPECT_EQ(m_wsc->SendApduProprietaryProtocol(0x24, 0x81, out, length, sw), 0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 100);
    // The last byte is the step: 00 starts the entry, 01 asks for its state, and 02, seen further
    // down, aborts it.
    EXPECT_EQ(CardLog(GetParam()), (std::vector<std::string>{"802400810100", "802400810101", "802400810101"}));
    EXPECT_EQ(sw, 0x9000u);

    // Still typing when the budget is spent: one more pause, then abort.
    Card().ClearLog();
    Card().ScriptTerminal({Hex("6100")});
    length = sizeof out;
    sw = 0x9000;
    start = Clock::now();
    EXPECT_EQ(m_wsc->SendApduProprietaryProtocol(0x24, 0x81, out, length, sw), 22);
    const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(spent, 300);
    const std::vector<std::string> sent = CardLog(GetParam());
    // How many polls fit into the budget depends on the machine, so only the first, the last poll
    // and the closing abort are compared.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "802400810100");
    EXPECT_EQ(sent[sent.size() - 2], "802400810101");
    EXPECT_EQ(sent.back(), "802400810102");

    // The terminal's own words.
    struct Case {
        const char* answer;
        int result;
        const char* log;
    };
    const Case cases[] = {
        {"6401", Pcsc::CancelledByUser, "| Warning | "},
        {"6400", Pcsc::Timeout, "SCardControl() => SW=0x6400 - proprietary - timeout elapsed"},
        {"6402", Pcsc::InvalidChv, "SCardControl() => SW=0x6402 - proprietary - incorect values"},
        {"6A80", 22, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Card().ScriptTerminal({Hex(c.answer)});
        const size_t before = m_log.Lines().size();
        length = sizeof out;
        // Holds the expected word on the way in and the received one on the way out, so it has to
        // be set again for each case.
        sw = 0x9000;
        EXPECT_EQ(m_wsc->SendApduProprietaryProtocol(0x24, 0x81, out, length, sw), c.result);
        if (c.log) {
            EXPECT_TRUE(AnyHas(Since(m_log, before), c.log)) << c.log;
        }
    }
    EXPECT_TRUE(AnyHas(m_log.Lines(), "SCardControl() => SW=0x6401 - proprietary - cancelled by user"));

    // A change through the terminal ends with the card's word.
    Card().ScriptTerminal({Hex("6100"), Hex("63C2")});
    unsigned int tries = 99;
    // With the terminal flag no PIN is passed in, since the user types both. The final word is
    // then treated like that of an ordinary change, so 63C2 gives the count 2.
    EXPECT_EQ(m_wsc->ChangeAuthCode(kPin, nullptr, 0, nullptr, 0, true, tries), Pcsc::WrongChv);
    EXPECT_EQ(tries, 2u);
    Card().ClearLog();
    length = sizeof out;
    // The abort step on its own, for instruction 2C. It reports 22 because the entry has ended
    // without a PIN.
    EXPECT_EQ(m_wsc->SendApduProprietaryCmdTimeout(0x2C, 0x81, out, length, sw), 22);
    EXPECT_EQ(CardLog(GetParam()), std::vector<std::string>{"802C00810102"});
}

TEST_P(WscTerminalTest, ABudgetOfZeroSendsNothing) {
    Configure("0");
    unsigned char out[64];
    unsigned int length = 7;
    unsigned int sw = 0x1234;
    // With no time to spend the call returns 0 without an exchange. The odd start values prove
    // that length and status word are left as they were.
    EXPECT_EQ(m_wsc->SendApduProprietaryProtocol(0x24, 0x81, out, length, sw), 0);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(sw, 0x1234u);
    EXPECT_TRUE(CardLog(GetParam()).empty());
}

INSTANTIATE_TEST_SUITE_P(BothCards, WscTerminalTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

class WscLayerTest : public WscCardTest {};

TEST_P(WscLayerTest, AClosedLayerAnswersWithoutPcscAndOpenTwiceKeepsTheConnection) {
    // A second Open is refused, but the first connection stays open and usable.
    EXPECT_EQ(m_wsc->Open(5000, kProtocols), Pcsc::UnsupportedFeature);
    EXPECT_TRUE(m_wsc->IsOpened());
    m_wsc->Close();
    EXPECT_EQ(m_wsc->GetActiveProtocol(), 0u);
    EXPECT_EQ(m_wsc->ReOpen(), Pcsc::UnsupportedFeature);
    Card().ClearLog();
    unsigned char out[300];
    unsigned int length = sizeof out;
    unsigned int tries = 0;
    // A closed layer answers with the same code from a read, a verification and a PIN-pad call,
    // and the card log shows that none of them got through.
    EXPECT_EQ(m_wsc->ReadBinaryFile(out, length), Pcsc::UnsupportedFeature);
    EXPECT_EQ(m_wsc->Verify(kPin, kPinValue.data(), 6, tries), Pcsc::UnsupportedFeature);
    EXPECT_EQ(m_wsc->VerifySPE(kPin, tries), Pcsc::UnsupportedFeature);
    EXPECT_TRUE(CardLog(GetParam()).empty());
}

TEST_P(WscLayerTest, SendApduSplitsTheStatusWordAndComparesIt) {
    const Bytes select = Hex("00A4020C026666");
    unsigned char out[64];
    unsigned int length = sizeof out;
    // In: the word to expect, with 0 meaning that any word will do. Out: the word received. So the
    // same 6A82 is a success here and gives 22 below, where 9000 is expected.
    unsigned int sw = 0;
    EXPECT_EQ(m_wsc->SendApdu(select.data(), 7, out, length, sw), 0);
    EXPECT_EQ(sw, 0x6A82u);
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    sw = 0x9000;
    EXPECT_EQ(m_wsc->SendApdu(select.data(), 7, out, length, sw), 22);
    EXPECT_EQ(sw, 0x6A82u);
}

TEST_P(WscLayerTest, VpcdHasNoPinPadFeatures) {
    ReaderFeatures features;
    // The query fails, yet queried is set, so a reader without features is told apart from one
    // that has not been asked.
    EXPECT_NE(m_wsc->ReaderGetFeatureRequest(features), 0);
    EXPECT_EQ(features.queried, 1);
    for (const ReaderFeature& feature : features.features)
        EXPECT_EQ(feature.present, 0);
    unsigned int tries = 99;
    EXPECT_EQ(m_wsc->VerifySPE(kPin, tries), Pcsc::UnsupportedFeature);
    EXPECT_EQ(tries, 99u);
}

INSTANTIATE_TEST_SUITE_P(BothCards, WscLayerTest, ::testing::Values(Kind::T0, Kind::T1), KindName);

// The reader decides on extended lengths as the card factory does: by its
// name. A reader named as an OMNIKEY USB reader gets short APDUs only, so
// an AppendRecord of 256 bytes is refused before anything is sent, while
// 255 bytes go with a one-byte Lc to the same card.
TEST(WscReaderName, AnOmnikeyReaderGetsNoExtendedAppendRecord) {
    CARDLOFT_NEED_PCSCD();
    IsoCard& card = gRig->omnikey;
    LayOut(card);
    // Selects the DF and then the record file, and returns a bool so that the caller can assert on
    // it. The length is set again in between because SelectFile overwrites it.
    auto selectRecords = [](Wsc& wsc) {
        unsigned char none[4];
        unsigned int length = sizeof none;
        if (wsc.SelectFile(kDf, Wsc::SelChildDf, Wsc::SelNoResponse, none, length) != 0)
            return false;
        length = sizeof none;
        return wsc.SelectFile(kRecords, Wsc::SelEf, Wsc::SelNoResponse, none, length) == 0;
    };
    struct Case {
        std::string reader;
        bool extended;
        std::vector<std::string> sent;
        int result;
    };
    const Bytes data = Counting(256);
    // Both cards have the same abilities. Only the reader names differ, so the name alone decides
    // between a refusal and an extended command.
    const Case cases[] = {
        {gRig->omnikeyReader.Name(), false, {}, 22},
        {kReader.Slot(1), true, {"00E20000000100" + HexOf(data)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        Reader reader(nullptr, c.reader.c_str(), false, false);
        EXPECT_EQ(reader.SupportsExtendedAPDU(), c.extended);
        IsoCard& target = c.extended ? gRig->t1 : card;
        LayOut(target);
        // The layer takes its extended-length flag from Reader, which is the path under test; a
        // constant here would only test Wsc.
        Wsc wsc(std::make_unique<CardConnectionManagerReaderName>(c.reader.c_str()), reader.SupportsExtendedAPDU());
        ASSERT_EQ(wsc.Open(5000, kProtocols), 0);
        ASSERT_TRUE(selectRecords(wsc));
        target.ClearLog();
        CoreLogCapture log;
        EXPECT_EQ(wsc.AppendRecord(data.data(), 256), c.result);
        std::vector<std::string> sent;
        for (const Bytes& command : target.Commands())
            sent.push_back(HexOf(command));
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(log.Contains("Wsc::AppendRecord() => Does not support extended length encoding."), !c.extended);
        // LayOut gives three records, so a fourth means that the append reached the card.
        EXPECT_EQ(target.Records(kRecords).size(), c.extended ? 4u : 3u);
    }
    // 255 bytes fit a short APDU on the same reader.
    Wsc wsc(std::make_unique<CardConnectionManagerReaderName>(gRig->omnikeyReader.Name().c_str()), false);
    ASSERT_EQ(wsc.Open(5000, kProtocols), 0);
    ASSERT_TRUE(selectRecords(wsc));
    card.ClearLog();
    // The append in the loop was refused on this card, so its last free record place is still
    // there for this one.
    EXPECT_EQ(wsc.AppendRecord(data.data(), 255), 0);
    ASSERT_EQ(card.Commands().size(), 1u);
    EXPECT_EQ(HexOf(card.Commands()[0]), "00E20000FF" + HexOf(Bytes(data.begin(), data.begin() + 255)));
}

// VerifySPE through pcscd on the rig's PIN-pad reader: the pad answers the
// feature request from its settings and, on a verify, sends VERIFY with the
// digits "typed" on its keypad to the card, whose retry counter decides.
class WscPinPadReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        CARDLOFT_NEED_PCSCD();
        LayOut(Card());
        m_wsc = std::make_unique<Wsc>(std::make_unique<CardConnectionManagerReaderName>(Pad().Name().c_str()), true);
        ASSERT_EQ(m_wsc->Open(5000, kProtocols), 0);
        // Commands and control calls from opening the layer are dropped, so that Sent and Codes
        // show the test's own.
        Card().ClearLog();
        Pad().Clear();
    }

    static IsoCard& Card() { return gRig->padCard; }
    static PinPadReader& Pad() { return gRig->pad; }
    // What the card received, whereas Codes lists the control calls that the pad received.
    // Comparing both shows which part of the work the pad did.
    static std::vector<std::string> Sent() {
        std::vector<std::string> hex;
        for (const Bytes& command : Card().Commands())
            hex.push_back(HexOf(command));
        return hex;
    }
    static std::vector<unsigned int> Codes() {
        std::vector<unsigned int> codes;
        for (const PinPadReader::Control& control : Pad().Controls())
            codes.push_back(control.code);
        return codes;
    }

    // The control code that asks a reader for its features: 0x42000000 plus 3400, which is 0xD48.
    static constexpr unsigned int kFeatureRequest = 0x42000D48;
    static constexpr unsigned int kDirect = 0x42330012;
    // The PIN_VERIFY_STRUCTURE of reference 81 as the pad must receive it.
    static constexpr char kStructure[] = "1E000200000C0402000000000000000400000000200081";

    CoreLogCapture m_log;
    std::unique_ptr<Wsc> m_wsc;
};

TEST_F(WscPinPadReaderTest, TheKeypadPinMeetsTheCardsCounterAndNeverTheLog) {
    const Bytes direct = PinPadReader::Feature(0x06, kDirect);
    const std::string right(kPinValue.begin(), kPinValue.end());
    const std::string wrong = "654321";
    struct Step {
        std::string typed;
        int result;
        unsigned int tries;
    };
    // Right, then wrong until the card blocks the PIN.
    const Step steps[] = {
        {right, 0, 99},
        {wrong, Pcsc::WrongChv, 2},
        {wrong, Pcsc::WrongChv, 1},
        {wrong, Pcsc::WrongChv, 0},
        {right, Pcsc::ChvBlocked, 99},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.typed + " " + std::to_string(step.result));
        Pad().Clear();
        Card().ClearLog();
        // Gives the pad its feature list together with the digits that its user will type.
        Pad().Type(direct, step.typed);
        unsigned int tries = 99;
        EXPECT_EQ(m_wsc->VerifyViaSpr532(kPin, tries), step.result);
        EXPECT_EQ(tries, step.tries);
        // The feature request, then one direct verify with the structure.
        const std::vector<PinPadReader::Control> controls = Pad().Controls();
        // The features are asked for anew in each step, and the verification is a single control
        // call.
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[0].code, kFeatureRequest);
        EXPECT_TRUE(controls[0].input.empty());
        EXPECT_EQ(controls[1].code, kDirect);
        // The structure ends with the header 00 20 00 81 and holds no digits. The length 06 and
        // the PIN in the command below were added by the pad, so the host does not see them.
        EXPECT_EQ(HexOf(controls[1].input), kStructure);
        const Bytes typed(step.typed.begin(), step.typed.end());
        EXPECT_EQ(Sent(), std::vector<std::string>{"0020008106" + HexOf(typed)});
    }
    EXPECT_EQ(Card().TriesLeft(kPin), 0);
    // Blocking has also ended the verified state that the first step had reached.
    EXPECT_FALSE(Card().Verified(kPin));
    EXPECT_TRUE(m_log.Contains("SCardControl() => SW=0x63C1 - wrong auth. code"));
    EXPECT_TRUE(m_log.Contains("SCardControl() => SW=0x6983 - auth. code blocked"));
    // The log (level Info) holds no PIN, neither as text nor in hex.
    for (const std::string& pin : {right, wrong, HexOf(kPinValue), std::string("363534333231")}) {
        // The list has both PINs as text and in hex; 363534333231 is the wrong one, 654321.
        EXPECT_EQ(m_log.CountOf(pin), 0) << pin;
    }
}

TEST_F(WscPinPadReaderTest, FeatureListsThroughPcscd) {
    const std::string right(kPinValue.begin(), kPinValue.end());
    Bytes verify = Hex("0020008106");
    verify.insert(verify.end(), kPinValue.begin(), kPinValue.end());
    // Joins single feature items into the one byte string that a reader returns for the feature
    // request.
    auto list = [](std::initializer_list<Bytes> items) {
        Bytes bytes;
        for (const Bytes& item : items)
            bytes.insert(bytes.end(), item.begin(), item.end());
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes features;
        std::vector<unsigned int> codes;
        int result;
        bool verified;
    };
    // An item is a tag, the length 04 and a four-byte control code, high byte first. Tag 06
    // verifies in one call, tags 01 and 02 together in two, and 01 without 02 is not used. Other
    // tags are passed over, and an item cut short counts as absent.
    const Case cases[] = {
        {"start and finish",
         list({PinPadReader::Feature(0x01, 0x42330101), PinPadReader::Feature(0x02, 0x42330102)}),
         {kFeatureRequest, 0x42330101, 0x42330102},
         0,
         true},
        {"a tag 0x20 item is skipped",
         list({PinPadReader::Feature(0x20, 0x42330012), PinPadReader::Feature(0x06, 0x42330106)}),
         {kFeatureRequest, 0x42330106},
         0,
         true},
        {"the item 06 04 42 33 00 12", Hex("060442330012"), {kFeatureRequest, kDirect}, 0, true},
        {"no features", {}, {kFeatureRequest}, Pcsc::UnsupportedFeature, false},
        {"start without finish",
         PinPadReader::Feature(0x01, 0x42330101),
         {kFeatureRequest},
         Pcsc::UnsupportedFeature,
         false},
        {"an incomplete item", Hex("0604423300"), {kFeatureRequest}, Pcsc::UnsupportedFeature, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new layout per case, so that a PIN verified by the case before cannot pass for a
        // success.
        LayOut(Card());
        Pad().Clear();
        Pad().Type(c.features, right);
        unsigned int tries = 99;
        EXPECT_EQ(m_wsc->VerifySPE(kPin, tries), c.result);
        EXPECT_EQ(tries, 99u);
        EXPECT_EQ(Codes(), c.codes);
        EXPECT_EQ(Card().Verified(kPin), c.verified);
        // Where no usable feature is found, the pad is not asked to verify and the card receives
        // nothing.
        EXPECT_EQ(Sent(), c.verified ? std::vector<std::string>{HexOf(verify)} : std::vector<std::string>{});
        const std::vector<PinPadReader::Control> controls = Pad().Controls();
        if (c.codes.size() == 3) {
            // START takes the structure, FINISH nothing.
            EXPECT_EQ(HexOf(controls[1].input), kStructure);
            EXPECT_TRUE(controls[2].input.empty());
        }
    }
}

// What the pad itself answers (time-out, cancel, PIN length, a bad
// structure, three bytes) reaches the caller without a card command.
TEST_F(WscPinPadReaderTest, ThePadsOwnOutputs) {
    const Bytes direct = PinPadReader::Feature(0x06, kDirect);
    struct Case {
        std::string output;  // empty: "123" is typed, too short for the structure
        int result;
        const char* level;
        const char* log;
    };
    // Cancelling and a wrong PIN length are logged as warnings, the rest as errors. Three bytes
    // are no status word even though they begin with 9000, so they are logged as FFFF and fail.
    const Case cases[] = {
        {"6400", Pcsc::Timeout, "Error", "SCardControl() => SW=0x6400 - SPE - timeout elapsed"},
        {"6401", Pcsc::CancelledByUser, "Warning", "SCardControl() => SW=0x6401 - SPE - cancelled by user"},
        {"6403", Pcsc::CancelledByUser, "Warning", "SCardControl() => SW=0x6403 - SPE - incorrect MIN/MAX PIN length"},
        {"", Pcsc::CancelledByUser, "Warning", "SCardControl() => SW=0x6403 - SPE - incorrect MIN/MAX PIN length"},
        {"6B80", 22, "Error", "SCardControl() => SW=0x6B80 - SPE - invalid parameter in passed structure"},
        {"900000", 22, "Error", "SCardControl() => SW=0xFFFF"},
        {"6A80", 22, "Error", "SCardControl() => SW=0x6A80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // A log of its own for each case, so that a line written by an earlier case cannot satisfy
        // the search.
        CoreLogCapture log;
        Pad().Clear();
        if (c.output.empty())
            Pad().Type(direct, "123");
        else
            Pad().Script(direct, Hex(c.output));
        unsigned int tries = 99;
        EXPECT_EQ(m_wsc->VerifySPE(kPin, tries), c.result);
        EXPECT_EQ(tries, 99u);
        EXPECT_EQ(Codes(), (std::vector<unsigned int>{kFeatureRequest, kDirect}));
        const std::vector<std::string> lines = log.Lines();
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& text) { return text.find(c.log) != std::string::npos; });
        ASSERT_NE(line, lines.end()) << c.log;
        EXPECT_NE(line->find(std::string("| ") + c.level + " "), std::string::npos) << *line;
    }
    EXPECT_TRUE(Sent().empty());
    // None of the outputs came from the card, so they must not have cost a try.
    EXPECT_EQ(Card().TriesLeft(kPin), 3);
}

// pyscard sends raw APDUs: what the cards themselves answer to the forms
// that the command layer handles (T=0: 6Cxx, 61xx, 6700 for an Le after
// data; T=1: the whole case-4 command and an extended Lc).
TEST(WscRawCard, TheCardsAnswerRawApdusAsIso7816Says) {
    CARDLOFT_NEED_PCSCD();
    LayOut(gRig->t0);
    LayOut(gRig->t1);
    // Connects with the protocol that is asked for and prints one line per command: the data, then
    // the status word in hex. Nothing is repeated or fetched automatically, so 6Cxx and 61xx
    // appear as the card gave them.
    const std::string script = R"(
import sys
from smartcard.System import readers
from smartcard.scard import SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1
name, protocol = sys.argv[1], sys.argv[2]
reader = [r for r in readers() if str(r) == name][0]
connection = reader.createConnection()
connection.connect(SCARD_PROTOCOL_T0 if protocol == "0" else SCARD_PROTOCOL_T1)
for apdu in sys.argv[3:]:
    data, sw1, sw2 = connection.transmit(list(bytes.fromhex(apdu)))
    print(bytes(data + [sw1, sw2]).hex().upper())
)";
    struct Case {
        Kind kind;
        std::vector<std::string> apdus;
        std::string answers;
    };
    // Over T=0 the read at 0x100 gives 6C2C, and asking for 2C gives the 44 bytes, which start at
    // 00 again because the pattern repeats after 256. The search is refused with its Le (6700);
    // without it the card announces one byte (6101), and GET RESPONSE brings 02.
    const Case cases[] = {
        {Kind::T0,
         {"00A4040C06D27600006601", "00A4020C025001", "00B0010000", "00B001002C", "00A4020C025003", "00A2010401BB00",
          "00A2010401BB", "00C0000001", "00B2090400"},
         "9000\n9000\n6C2C\n" + HexOf(Counting(44, 0)) + "9000\n9000\n6700\n6101\n029000\n6A83\n"},
        {Kind::T1,
         {"00A4040C06D27600006601", "00A4020C025001", "00B0010000", "00A4020C025003", "00A2010401BB00",
          "00E20000000001"
          "AA"},
         "9000\n9000\n" + HexOf(Counting(44, 0)) + "9000\n9000\n029000\n9000\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/usr/bin/python3", "-c", script, ReaderOf(c.kind),
                                      c.kind == Kind::T0 ? "0" : "1"};
        argv.insert(argv.end(), c.apdus.begin(), c.apdus.end());
        const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.answers);
    }
}

// The Starcos layouts of the software card, walked by pyscard with raw
// SELECTs from the MF (DFs with P1 01, the last element with P1 02 for an
// EF) and VERIFY queries: every file of the kind's table is there, files of
// the other kinds are not, and every PIN reference has a full counter.
TEST(WscRawCard, StarcosProfilesHoldTheirFilesAndPins) {
    CARDLOFT_NEED_PCSCD();
    using tolvane_testing::StarcosKind;
    // Each argument is one walk, its commands separated by commas, and gives one line of status
    // words. A walk goes on after an error word, so the number of words equals the number of
    // commands.
    const std::string script = R"(
import sys
from smartcard.System import readers
reader = [r for r in readers() if str(r) == sys.argv[1]][0]
connection = reader.createConnection()
connection.connect()
for walk in sys.argv[2:]:
    answers = []
    for apdu in walk.split(','):
        data, sw1, sw2 = connection.transmit(list(bytes.fromhex(apdu)))
        answers.append('%02X%02X' % (sw1, sw2))
    print(' '.join(answers))
)";
    // A path below the MF; a trailing '/' marks a DF.
    struct Layout {
        // What a layout must hold and what it must lack. The PIN references in pins answer a query
        // with three tries left, those in noPins as unknown.
        StarcosKind kind;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        std::vector<int> pins;
        std::vector<int> noPins;
    };
    const std::vector<std::string> meta{"5600", "5610", "5630", "5640", "5650", "5670", "5680", "5690"};
    // Puts a folder in front of each file name; join, below it, appends one list to another.
    // Together they build the paths of the layouts from the shared list meta.
    auto under = [](const std::string& folder, const std::vector<std::string>& files) {
        std::vector<std::string> paths;
        for (const std::string& file : files)
            paths.push_back(folder + file);
        return paths;
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> plain = join(under("3F10/", join(meta, {"5660"})), {"3F10/", "3F20/", "5620"});
    const std::vector<std::string> esign = join(
        under("3F50/3F10/", meta), {"3F50/", "3F50/3F10/", "3F50/3F20/", "3F50/5620", "3F50/56A0", "0013", "0604/"});
    // Each absent list has files that another layout does have, so a card laid out as the wrong
    // kind fails on both lists.
    const Layout layouts[] = {
        {StarcosKind::Starcos30, plain, {"3F50/", "0604/", "3F10/56D0"}, {0x01, 0x02, 0x03}, {0x06, 0x81}},
        {StarcosKind::Starcos35, plain, {"3F50/", "0013"}, {0x01, 0x02, 0x03}, {0x83}},
        {StarcosKind::Starcos35eSign,
         join(esign, {"3F50/3F10/5660", "3F50/3F20/56B0"}),
         {"3F50/56B0", "3F50/56C0", "3F50/3F10/56D0", "3F10/"},
         {0x06, 0x07, 0x83, 0x81, 0x86},
         {0x01}},
        {StarcosKind::Starcos37,
         join(esign, {"3F50/56B0", "3F50/56C0", "3F50/3F10/56D0"}),
         {"3F50/3F10/5660", "3F50/3F20/56B0", "5620"},
         {0x06, 0x07, 0x83, 0x81},
         {0x86, 0x01}},
    };
    // The SELECTs of a path, comma-separated.
    auto walk = [](const std::string& path) {
        // Starts at the MF and adds one SELECT per element. 3F50/5620 becomes the MF, then 3F50
        // with P1 01, then 5620 with P1 02. An element followed by a slash is a DF, so a last
        // element without one is taken as an EF.
        std::string apdus = "00A4000C023F00";
        for (size_t at = 0; at < path.size();) {
            const size_t slash = path.find('/', at);
            const std::string id = path.substr(at, 4);
            const bool df = slash != std::string::npos || at + 4 < path.size();
            apdus += std::string(",00A4") + (df ? "01" : "02") + "0C02" + id;
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        return apdus;
    };
    for (const Layout& k : layouts) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        // Replaces whatever the T=1 card held. Tests that need the other file system call LayOut
        // themselves before they start.
        tolvane_testing::LayOutStarcos(gRig->t1, k.kind);
        std::vector<std::string> argv{"/usr/bin/python3", "-c", script, ReaderOf(Kind::T1)};
        std::string expected;
        for (const std::string& path : k.present) {
            argv.push_back(walk(path));
            // One comma fewer than there are commands, hence the added one.
            const size_t steps = static_cast<size_t>(std::count(argv.back().begin(), argv.back().end(), ',')) + 1;
            for (size_t i = 0; i < steps; ++i)
                expected += i == 0 ? "9000" : " 9000";
            expected += "\n";
        }
        for (const std::string& path : k.absent) {
            argv.push_back(walk(path));
            const std::string& apdus = argv.back();
            const size_t steps = static_cast<size_t>(std::count(apdus.begin(), apdus.end(), ',')) + 1;
            // The walk fails at the first element that is not there; the
            // test paths miss only their last element or a top-level DF.
            std::string line;
            for (size_t i = 0; i + 1 < steps; ++i)
                line += "9000 ";
            expected += line + "6A82\n";
        }
        for (int reference : k.pins) {
            char apdu[16];
            // A VERIFY without data, passed as a walk of one command: it asks for the tries left
            // and changes no counter. An existing PIN answers 63C3, a missing one 6A88.
            std::snprintf(apdu, sizeof apdu, "002000%02X", reference);
            argv.push_back(apdu);
            expected += "63C3\n";
        }
        for (int reference : k.noPins) {
            char apdu[16];
            std::snprintf(apdu, sizeof apdu, "002000%02X", reference);
            argv.push_back(apdu);
            expected += "6A88\n";
        }
        const tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, expected);
    }
    // The logical PIN: one value on every physical copy of an eSign card.
    tolvane_testing::LayOutStarcos(gRig->t1, StarcosKind::Starcos35eSign);
    for (int reference : {0x06, 0x81, 0x86})
        EXPECT_EQ(gRig->t1.PinValue(reference), tolvane_testing::StarcosPins().pin) << reference;
}

// An in-process PC/SC interface for the transmission and PIN-pad rules
// whose card answers no software card gives (an answer without status
// word, a second 61xx, a PIN pad's output): SCardTransmit and SCardControl
// answer from queues and record what they were given.
class ScriptedWinSCard final : public IWinSCard {
public:
    struct Control {
        unsigned int code;
        Bytes input;
    };
    // Used up from the front, one per transmission. Once the queue is empty SCardTransmit reports
    // a removed card, which is how the tests below pull it.
    std::deque<Bytes> answers;
    // The commands in hex, in the order they came, including those that then fail for want of an
    // answer.
    std::vector<std::string> sent;
    std::vector<unsigned int> protocols;
    std::deque<std::pair<int, Bytes>> controlAnswers;
    std::vector<Control> controls;

    // Reports success with a context that is not 0, as the value 0 could be taken for no context
    // at all.
    int SCardEstablishContext(unsigned int, const void*, const void*, int* context) override {
        *context = 1;
        return 0;
    }
    int SCardReleaseContext(int) override { return 0; }
    int SCardListReaders(int, const char*, char*, unsigned int*) override { return Pcsc::UnsupportedFeature; }
    int SCardGetAttrib(int, unsigned int, unsigned char*, unsigned int*) override { return Pcsc::UnsupportedFeature; }
    int SCardFreeMemory(int, const void*) override { return 0; }
    int SCardBeginTransaction(int) override { return 0; }
    int SCardEndTransaction(int, unsigned int) override { return 0; }
    int SCardGetStatusChange(int, unsigned int, SCARD_READERSTATE*, unsigned int) override {
        return Pcsc::UnsupportedFeature;
    }
    int SCardCancel(int) override { return 0; }
    int SCardConnect(int, const char*, unsigned int, unsigned int, int*, unsigned int*) override {
        return Pcsc::UnsupportedFeature;
    }
    int SCardReconnect(int, unsigned int, unsigned int, unsigned int, unsigned int*) override { return 0; }
    int SCardDisconnect(int, unsigned int) override { return 0; }
    int SCardTransmit(int, const SCARD_IO_REQUEST* pci, const unsigned char* command, unsigned int length,
                      SCARD_IO_REQUEST*, unsigned char* response, unsigned int* responseLength) override {
        sent.push_back(HexOf(Bytes(command, command + length)));
        protocols.push_back(static_cast<unsigned int>(pci->dwProtocol));
        if (answers.empty())
            return Pcsc::RemovedCard;
        const Bytes answer = answers.front();
        answers.pop_front();
        // The answer has already left the queue at this point, so one that is too long is lost and
        // is not offered again.
        if (answer.size() > *responseLength)
            return Pcsc::InsufficientBuffer;
        std::copy(answer.begin(), answer.end(), response);
        *responseLength = static_cast<unsigned int>(answer.size());
        return 0;
    }
    int SCardStatus(int, char*, unsigned int*, unsigned int*, unsigned int*, unsigned char*, unsigned int*) override {
        return Pcsc::UnsupportedFeature;
    }
    int SCardControl(int, unsigned int code, const void* input, unsigned int inputLength, void* output,
                     unsigned int outputLength, unsigned int* returned) override {
        const unsigned char* in = static_cast<const unsigned char*>(input);
        // A call without input is recorded with empty bytes, so a test can check that nothing was
        // passed.
        controls.push_back({code, in ? Bytes(in, in + inputLength) : Bytes()});
        if (controlAnswers.empty())
            return Pcsc::UnsupportedFeature;
        const std::pair<int, Bytes> answer = controlAnswers.front();
        controlAnswers.pop_front();
        // The output is cut to the caller's buffer, and it is copied even if the queued result is
        // a failure, so a case can join an error code with data.
        const size_t count = std::min<size_t>(answer.second.size(), outputLength);
        std::copy(answer.second.begin(), answer.second.begin() + static_cast<long>(count),
                  static_cast<unsigned char*>(output));
        *returned = static_cast<unsigned int>(count);
        return answer.first;
    }
};

// A connection without a reader behind it. Context, handle and name are fixed; the protocol is the
// part that the tests vary, and it decides which transmission rules apply.
class ScriptedConnection final : public CardConnection {
public:
    ScriptedConnection(IWinSCard* scard, unsigned int protocol) : CardConnection(scard), m_protocol(protocol) {}
    unsigned int& GetActiveProtocolMutable() override { return m_protocol; }
    int GetContext() const override { return 1; }
    int GetHandle() const override { return 2; }
    unsigned int GetActiveProtocol() const override { return m_protocol; }
    const std::string& GetReaderName() const override { return m_name; }

private:
    unsigned int m_protocol;
    std::string m_name = "Scripted";
};

// Hands out a new scripted connection on each Open and cannot fail. It keeps a plain pointer to
// the interface and does not own it.
class ScriptedManager final : public CardConnectionManager {
public:
    ScriptedManager(IWinSCard* scard, unsigned int protocol) : m_scard(scard), m_protocol(protocol) {}
    CardConnectionResult Open(unsigned int, unsigned int) const override {
        return std::unique_ptr<CardConnection>(new ScriptedConnection(m_scard, m_protocol));
    }

private:
    IWinSCard* m_scard;
    unsigned int m_protocol;
};

// Returns an opened layer over the queues. The interface is used by the connection and by the
// layer itself, so the caller's ScriptedWinSCard must outlive the result: the tests declare it
// first.
std::unique_ptr<Wsc> ScriptedLayer(ScriptedWinSCard& scard, unsigned int protocol, bool extended = false) {
    auto wsc = std::make_unique<Wsc>(std::make_unique<ScriptedManager>(&scard, protocol), extended, &scard);
    if (wsc->Open(0, protocol) != 0)
        throw std::runtime_error("scripted Open failed");
    return wsc;
}

TEST(WscTransmission, TheT0AndT1RulesOfSendApduCore) {
    struct Case {
        const char* name;
        unsigned int protocol;
        std::string command;
        std::vector<std::string> answers;
        std::vector<std::string> sent;
        std::string returned;
    };
    // 6C80 after a read without data makes the layer repeat it with Le 80, over T=0 only. 6120
    // leads to one GET RESPONSE for 20 bytes, provided that the command asked for an answer by its
    // Le; the Le itself is left off over T=0. A further 61xx goes back to the caller as it is.
    const Case cases[] = {
        {"T=0 wrong Le is resent",
         Pcsc::ProtocolT0,
         "00B0000000",
         {"6C80", "AABB9000"},
         {"00B0000000", "00B0000080"},
         "AABB9000"},
        {"T=0 case 4 without Le, then GET RESPONSE",
         Pcsc::ProtocolT0,
         "00A40000023F0000",
         {"6120", "CC9000"},
         {"00A40000023F00", "00C0000020"},
         "CC9000"},
        {"T=0 a second 61xx is not followed",
         Pcsc::ProtocolT0,
         "00A40000023F0000",
         {"6120", "6110"},
         {"00A40000023F00", "00C0000020"},
         "6110"},
        {"T=0 case 3 with 61xx is returned", Pcsc::ProtocolT0, "00DC0104020102", {"6110"}, {"00DC0104020102"}, "6110"},
        {"T=0 6Cxx after a case-4 command is returned",
         Pcsc::ProtocolT0,
         "00A40000023F0000",
         {"6C10"},
         {"00A40000023F00"},
         "6C10"},
        {"T=0 case 1", Pcsc::ProtocolT0, "00440000", {"9000"}, {"00440000"}, "9000"},
        {"T=1 sends Le and follows 61xx",
         Pcsc::ProtocolT1,
         "00A40000023F0000",
         {"6120", "DD9000"},
         {"00A40000023F0000", "00C0000020"},
         "DD9000"},
        {"T=1 does not resend on 6Cxx", Pcsc::ProtocolT1, "00B0000000", {"6C80"}, {"00B0000000"}, "6C80"},
        {"T=1 case 3 with 61xx is returned", Pcsc::ProtocolT1, "00DC0104020102", {"6110"}, {"00DC0104020102"}, "6110"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWinSCard scard;
        for (const std::string& answer : c.answers)
            scard.answers.push_back(Hex(answer));
        std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, c.protocol);
        const Bytes command = Hex(c.command);
        unsigned char response[300];
        unsigned int length = sizeof response;
        EXPECT_EQ(wsc->SendApduCore(command.data(), static_cast<unsigned int>(command.size()), response, length, 0), 0);
        EXPECT_EQ(scard.sent, c.sent);
        // SendApduCore leaves the status word at the end of the response; taking it off is the
        // work of SendApdu.
        EXPECT_EQ(HexOf(Bytes(response, response + length)), c.returned);
        // The request header must name the active protocol in the repeated command and in GET
        // RESPONSE as well.
        for (unsigned int protocol : scard.protocols)
            EXPECT_EQ(protocol, c.protocol == Pcsc::ProtocolT1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0);
    }
}

TEST(WscTransmission, SendApduAndAnswersWithoutStatusWord) {
    ScriptedWinSCard scard;
    std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
    const Bytes command = Hex("00A4020C026666");
    unsigned char out[64];
    struct Case {
        std::string answer;
        unsigned int expected;
        int result;
        unsigned int sw;
        unsigned int length;
    };
    // With AB 6A 82 the last two bytes are the word and one byte of data is left. An answer below
    // two bytes has no word: the expected value stays in sw, so a caller has to look at the result
    // and not at sw.
    const Case cases[] = {
        {"6A82", 0, 0, 0x6A82, 0},
        {"6A82", 0x9000, 22, 0x6A82, 0},
        {"AB6A82", 0x6A82, 0, 0x6A82, 1},
        // No status word: a broken exchange, whatever word was expected.
        {"", 0x9000, Pcsc::NotTransacted, 0x9000, 0},
        {"90", 0x9000, Pcsc::NotTransacted, 0x9000, 0},
        {"", 0, Pcsc::NotTransacted, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        scard.answers.push_back(Hex(c.answer));
        unsigned int length = sizeof out;
        unsigned int sw = c.expected;
        EXPECT_EQ(wsc->SendApdu(command.data(), 7, out, length, sw), c.result);
        EXPECT_EQ(sw, c.sw);
        EXPECT_EQ(length, c.length);
    }
    // A failing transmission passes its code on.
    unsigned int length = sizeof out;
    unsigned int sw = 0x9000;
    // The queue is empty, so the interface reports a removed card and SendApdu returns that code
    // unchanged.
    EXPECT_EQ(wsc->SendApdu(command.data(), 7, out, length, sw), Pcsc::RemovedCard);
    // Commands fail on an answer without status word and return no data.
    scard.answers.push_back({});
    length = sizeof out;
    EXPECT_EQ(wsc->ReadRecord(1, 0, out, length), Pcsc::NotTransacted);
    EXPECT_EQ(length, 0u);
}

// An answer of 0 or 1 byte (a card pulled while it answers) fails every
// command with the failed-transmission code, at any exchange of the T=0 and
// T=1 rules, and nothing more is sent. The log tells the length, never the
// command or the PIN.
TEST(WscTransmission, AnAnswerWithoutStatusWordFailsTheCommand) {
    // More than one short command can hold: 255 bytes and then 45 (2D) at offset 00FF, which
    // allows the second piece to fail after a good first one.
    const Bytes written(300, 0x5A);
    using Run = std::function<int(Wsc&, unsigned int& length)>;
    // These functions pass the length out, so that the loop can check that a failed command
    // returns no data. Commands without an answer set it to 0 themselves.
    const Run select = [](Wsc& wsc, unsigned int& length) {
        unsigned char out[64];
        length = sizeof out;
        return wsc.SelectFile(0x5001, Wsc::SelEf, Wsc::SelFcp, out, length);
    };
    const Run readBinary = [](Wsc& wsc, unsigned int& length) {
        unsigned char out[64];
        length = sizeof out;
        return wsc.ReadBinary(0x10, 0x20, out, length);
    };
    // Length 0 means Le 00, which the T=0 card can correct with 6C80, so the broken answer can be
    // placed on the repeated command.
    const Run readBinaryWholeLe = [](Wsc& wsc, unsigned int& length) {
        unsigned char out[300];
        length = sizeof out;
        return wsc.ReadBinary(0, 0, out, length);
    };
    const Run updateRecord = [](Wsc& wsc, unsigned int& length) {
        const unsigned char data[2] = {0xAA, 0xBB};
        length = 0;
        return wsc.UpdateRecord(2, data, sizeof data);
    };
    const Run appendRecord = [](Wsc& wsc, unsigned int& length) {
        const unsigned char data[1] = {0x00};
        length = 0;
        return wsc.AppendRecord(data, sizeof data);
    };
    const Run updateBinary = [&written](Wsc& wsc, unsigned int& length) {
        length = 0;
        return wsc.UpdateBinary(0, written.data(), static_cast<unsigned int>(written.size()));
    };
    const Run verify = [](Wsc& wsc, unsigned int& length) {
        const unsigned char pin[4] = {'1', '2', '3', '4'};
        unsigned int tries = 99;
        length = 0;
        const int result = wsc.Verify(0x81, pin, sizeof pin, tries);
        // A broken answer says nothing about the retry counter, so the count must stay as the
        // caller set it.
        EXPECT_EQ(tries, 99u);
        return result;
    };
    struct Case {
        const char* name;
        unsigned int protocol;
        Run run;
        std::vector<std::string> answers;
        std::vector<std::string> sent;  // the commands, each by its start
    };
    const unsigned int t0 = Pcsc::ProtocolT0;
    const unsigned int t1 = Pcsc::ProtocolT1;
    // The last answer in each row is the broken one, of zero or one byte; answers before it lead
    // to the exchange it is meant for. A lone 90 must not pass as the beginning of 9000.
    const Case cases[] = {
        {"SELECT, T=0, empty", t0, select, {""}, {"00A40204025001"}},
        {"SELECT, T=1, one byte", t1, select, {"90"}, {"00A4020402500100"}},
        {"SELECT, T=0, GET RESPONSE answered with one byte",
         t0,
         select,
         {"6120", "90"},
         {"00A40204025001", "00C0000020"}},
        {"SELECT, T=1, GET RESPONSE answered empty", t1, select, {"6120", ""}, {"00A4020402500100", "00C0000020"}},
        {"READ BINARY, T=0, one byte", t0, readBinary, {"AB"}, {"00B0001020"}},
        {"READ BINARY, T=1, empty", t1, readBinary, {""}, {"00B0001020"}},
        {"READ BINARY, T=0, the resent command answered empty",
         t0,
         readBinaryWholeLe,
         {"6C80", ""},
         {"00B0000000", "00B0000080"}},
        {"UPDATE RECORD, T=0, empty", t0, updateRecord, {""}, {"00DC020402AABB"}},
        {"UPDATE RECORD, T=1, one byte", t1, updateRecord, {"90"}, {"00DC020402AABB"}},
        {"APPEND RECORD, T=1, empty", t1, appendRecord, {""}, {"00E200000100"}},
        {"UPDATE BINARY, T=1, second piece empty", t1, updateBinary, {"9000", ""}, {"00D60000FF5A", "00D600FF2D5A"}},
        {"VERIFY, T=0, one byte", t0, verify, {"63"}, {"002000810431323334"}},
        {"VERIFY, T=1, empty", t1, verify, {""}, {"002000810431323334"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreLogCapture log;
        ScriptedWinSCard scard;
        for (const std::string& answer : c.answers)
            scard.answers.push_back(Hex(answer));
        std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, c.protocol);
        unsigned int length = 0;
        EXPECT_EQ(c.run(*wsc, length), Pcsc::NotTransacted);
        EXPECT_EQ(length, 0u) << "no data from a broken exchange";
        // An equal count shows that nothing was sent after the broken answer, for instance no
        // further GET RESPONSE.
        ASSERT_EQ(scard.sent.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i)
            EXPECT_EQ(scard.sent[i].substr(0, c.sent[i].size()), c.sent[i]);
        // The log line names the size of the last answer, 0 or 1.
        const std::string missing = std::to_string(Hex(c.answers.back()).size());
        EXPECT_TRUE(log.Contains("Wsc::SendApdu() => answer of " + missing + " bytes without status word"));
        for (const std::string& message : log.Messages()) {
            // The messages are searched for the full commands and for the PIN, in hex and as text.
            for (const std::string& command : scard.sent)
                EXPECT_EQ(message.find(command), std::string::npos) << message;
            EXPECT_EQ(message.find("31323334"), std::string::npos) << message;
            EXPECT_EQ(message.find("1234"), std::string::npos) << message;
        }
    }
}

// A transmission override is held to the same rule: its answer without a
// status word fails the command and SendApdu alike.
TEST(WscTransmission, AnOverridesAnswerWithoutStatusWordFails) {
    // Replaces the transmission step and leaves the rest of Wsc as it is, so the missing status
    // word must be noticed by the code that calls the override. The layer is not opened, since no
    // exchange gets as far as the connection.
    class OneByteLayer final : public Wsc {
    public:
        using Wsc::Wsc;
        int SendApduCore(const unsigned char*, unsigned int, unsigned char* response, unsigned int& responseLength,
                         unsigned int) override {
            response[0] = 0x90;
            responseLength = 1;
            return 0;
        }
    };
    ScriptedWinSCard scard;
    OneByteLayer wsc(std::make_unique<ScriptedManager>(&scard, Pcsc::ProtocolT1), false, &scard);
    CoreLogCapture log;
    unsigned char out[64];
    unsigned int length = sizeof out;
    EXPECT_EQ(wsc.ReadRecord(1, 0, out, length), Pcsc::NotTransacted);
    EXPECT_EQ(length, 0u);
    const unsigned char data[1] = {0x01};
    EXPECT_EQ(wsc.UpdateRecord(1, data, sizeof data), Pcsc::NotTransacted);
    const Bytes command = Hex("00A4000C023F00");
    length = sizeof out;
    unsigned int sw = 0x9000;
    EXPECT_EQ(wsc.SendApdu(command.data(), static_cast<unsigned int>(command.size()), out, length, sw),
              Pcsc::NotTransacted);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(sw, 0x9000u);
    // One record for each of the three calls above: the read, the update and the raw command.
    EXPECT_EQ(log.CountOf("Wsc::SendApdu() => answer of 1 bytes without status word"), 3);
    EXPECT_TRUE(scard.sent.empty());
}

TEST(WscTransmission, EmulatedSearchTable) {
    // Records whose first bytes are 01, 05, 05, then none (6A83).
    const std::vector<std::string> records{"01AA9000", "05BBCC9000", "05DD9000", "6A83"};
    struct Case {
        const char* name;
        std::string pattern;
        Wsc::SearchMode mode;
        unsigned int capacity;
        int result;
        std::string matches;
        size_t reads;
    };
    // A first-byte search takes a four-byte pattern whose last byte is the value looked for. With
    // 0A as its third byte the search stops at record 2 after two reads; with 02 it goes on to the
    // 6A83 after record 3, four reads. A pattern of another length gives 11 after one read, and
    // room for no match at all means no read.
    const Case cases[] = {
        {"first byte, first match only", "04000A05", Wsc::SearchFirstByte, 8, 0, "02", 2},
        {"first byte, every match", "04000205", Wsc::SearchFirstByte, 8, 0, "0203", 4},
        {"a 3-byte pattern", "040002", Wsc::SearchFirstByte, 8, 11, "", 1},
        {"anywhere", "DD", Wsc::SearchAnywhere, 8, 0, "03", 4},
        {"anywhere, no room for the second", "05", Wsc::SearchFirstByte, 1, 11, "", 1},
        {"capacity 0", "04000205", Wsc::SearchFirstByte, 0, 0, "", 0},
        {"capacity reached", "04000205", Wsc::SearchFirstByte, 2, 0, "02", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWinSCard scard;
        for (const std::string& record : records)
            scard.answers.push_back(Hex(record));
        std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
        const Bytes pattern = Hex(c.pattern);
        unsigned char found[8] = {};
        unsigned int count = c.capacity;
        EXPECT_EQ(wsc->SearchRecordEmulation(c.mode, 1, pattern.data(), static_cast<unsigned int>(pattern.size()),
                                             found, count, false),
                  c.result);
        // The matches are compared only after a success; for the other rows the count is not used
        // as a length.
        EXPECT_EQ(HexOf(Bytes(found, found + (c.result == 0 ? count : 0))), c.matches);
        EXPECT_EQ(scard.sent.size(), c.reads);
    }
    // No records at all: 1168.
    ScriptedWinSCard scard;
    scard.answers.push_back(Hex("6A83"));
    std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
    unsigned char found[4];
    unsigned int count = 4;
    const Bytes pattern = Hex("AA");
    // A missing first record means that the file has no records, which is reported as 1168, unlike
    // the end of a file that did have some.
    EXPECT_EQ(wsc->SearchRecordEmulation(Wsc::SearchAnywhere, 1, pattern.data(), 1, found, count, true), 1168);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(scard.sent, std::vector<std::string>{"00B2010400"});
}

// A failed read ends the search with its failure instead of reporting the
// records it could not read as not matching (a free-record search on a
// pulled card would answer "card full").
TEST(WscTransmission, EmulatedSearchAfterAFailedRead) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // none left: the card is gone
        int result;
        unsigned int count;
        size_t reads;
    };
    // In the first case further answers are waiting, but the search stops at the one-byte answer,
    // after two reads. In the last, record 1 matched before the card went, so the count stays 1
    // beside the error and the caller can still use that match.
    const Case cases[] = {
        {"an answer without status word", {"01AA9000", "05", "05DD9000", "6A83"}, Pcsc::NotTransacted, 0, 2},
        {"a pulled card ends the search", {"01AA9000"}, Pcsc::RemovedCard, 0, 2},
        {"the matches before the pull are kept", {"05AA9000"}, Pcsc::RemovedCard, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWinSCard scard;
        for (const std::string& answer : c.answers)
            scard.answers.push_back(Hex(answer));
        std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
        const Bytes pattern = Hex("04000205");
        unsigned char found[8] = {};
        unsigned int count = sizeof found;
        EXPECT_EQ(wsc->SearchRecordEmulation(Wsc::SearchFirstByte, 1, pattern.data(),
                                             static_cast<unsigned int>(pattern.size()), found, count, false),
                  c.result);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(scard.sent.size(), c.reads);
    }
}

// The PIN pad: the feature list, the structure sent, and the pad's output.
TEST(WscPinPad, VerifySpeStatusTable) {
    const Bytes direct =
        Hex("0604"
            "42330012");
    const std::string structure = "1E000200000C0402000000000000000400000000200081";
    struct Case {
        const char* name;
        std::string output;
        int result;
        unsigned int tries;
        const char* log;
    };
    // Only 63Cx carries a count, so tries changes in that row alone. 9000 and a code from the card
    // itself are treated as in an ordinary verification; the 64xx words and 6B80 are logged as
    // coming from the PIN pad.
    const Case cases[] = {
        {"accepted", "9000", 0, 99, nullptr},
        {"wrong", "63C2", Pcsc::WrongChv, 2, "SCardControl() => SW=0x63C2 - wrong auth. code"},
        {"blocked", "6983", Pcsc::ChvBlocked, 99, "SCardControl() => SW=0x6983 - auth. code blocked"},
        {"timeout", "6400", Pcsc::Timeout, 99, "SCardControl() => SW=0x6400 - SPE - timeout elapsed"},
        {"cancelled", "6401", Pcsc::CancelledByUser, 99, "SCardControl() => SW=0x6401 - SPE - cancelled by user"},
        {"length", "6403", Pcsc::CancelledByUser, 99,
         "SCardControl() => SW=0x6403 - SPE - incorrect MIN/MAX PIN length"},
        {"structure", "6B80", 22, 99, "SCardControl() => SW=0x6B80 - SPE - invalid parameter in passed structure"},
        {"other", "6A80", 22, 99, "SCardControl() => SW=0x6A80"},
        {"three bytes", "900000", 22, 99, "SCardControl() => SW=0xFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreLogCapture log;
        ScriptedWinSCard scard;
        // The order is that of the control calls: the feature list answers the first, the pad's
        // output the second.
        scard.controlAnswers.push_back({0, direct});
        scard.controlAnswers.push_back({0, Hex(c.output)});
        std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
        unsigned int tries = 99;
        EXPECT_EQ(wsc->VerifySPE(0x81, tries), c.result);
        EXPECT_EQ(tries, c.tries);
        ASSERT_EQ(scard.controls.size(), 2u);
        EXPECT_EQ(scard.controls[0].code, 0x42000D48u);
        // The feature request takes no input, while the verify call passes the whole structure.
        EXPECT_TRUE(scard.controls[0].input.empty());
        EXPECT_EQ(scard.controls[1].code, 0x42330012u);
        EXPECT_EQ(HexOf(scard.controls[1].input), structure);
        if (c.log) {
            EXPECT_TRUE(AnyHas(log.Lines(), c.log)) << c.log;
        }
    }
}

TEST(WscPinPad, FeatureListsChooseTheControlCalls) {
    struct Case {
        const char* name;
        std::string features;
        int featureResult;
        std::vector<unsigned int> codes;
        int result;
    };
    // The codes show the choice made: the request first, then one call for tag 06 or two for the
    // pair 01 and 02. Where nothing usable is listed, or the request itself fails, there is no
    // second call.
    const Case cases[] = {
        {"start and finish",
         "010400000101"
         "020400000102",
         0,
         {0x42000D48u, 0x101u, 0x102u},
         0},
        {"a tag 0x20 item is skipped",
         "200400000220"
         "060400000106",
         0,
         {0x42000D48u, 0x106u},
         0},
        {"start alone is not enough", "010400000101", 0, {0x42000D48u}, Pcsc::UnsupportedFeature},
        {"no features", "", 0, {0x42000D48u}, Pcsc::UnsupportedFeature},
        {"an incomplete item is ignored", "0604000001", 0, {0x42000D48u}, Pcsc::UnsupportedFeature},
        {"a failed query", "", Pcsc::InvalidHandle, {0x42000D48u}, Pcsc::UnsupportedFeature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWinSCard scard;
        // The queue follows the expected calls: the feature list, the output of start if there is
        // such a call, and 9000 as the final word. Where no verification takes place the 9000
        // stays unused.
        scard.controlAnswers.push_back({c.featureResult, Hex(c.features)});
        if (c.codes.size() == 3)
            scard.controlAnswers.push_back({0, Hex("1122")});  // start's output, ignored
        scard.controlAnswers.push_back({0, Hex("9000")});
        std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
        unsigned int tries = 99;
        EXPECT_EQ(wsc->VerifySPE(0x81, tries), c.result);
        std::vector<unsigned int> codes;
        for (const ScriptedWinSCard::Control& control : scard.controls)
            codes.push_back(control.code);
        EXPECT_EQ(codes, c.codes);
        // The finish call carries no structure; the one given to start still applies.
        if (codes.size() == 3) {
            EXPECT_TRUE(scard.controls[2].input.empty());
        }
    }
    // The item 06 04 42 33 00 12: tag 6 with code 0x42330012.
    ScriptedWinSCard scard;
    scard.controlAnswers.push_back({0, Hex("060442330012")});
    std::unique_ptr<Wsc> wsc = ScriptedLayer(scard, Pcsc::ProtocolT1);
    ReaderFeatures features;
    EXPECT_EQ(wsc->ReaderGetFeatureRequest(features), 0);
    // The table is indexed by tag minus one, so tag 6 is at index 5. The control code is read high
    // byte first.
    EXPECT_EQ(features.features[5].present, 1);
    EXPECT_EQ(features.features[5].controlCode, 0x42330012u);
    EXPECT_EQ(features.features[0].present, 0);
}

}  // namespace
