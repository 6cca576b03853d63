// The ISO/IEC 7816-4 command layer: transmission with the T=0 and T=1 rules
// and the file and record commands.
#include "QELCardloftCore/Wsc.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ResultCodes.h"
#include "iso7816/WscPrivate.h"

namespace Cardloft::Core {

void TraceApdu(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int, unsigned int,
               unsigned char) {}

namespace WscPrivate {

void LogSw(unsigned int sw, const char* suffix) {
    // The cast matches the long in the format's %04lX.
    GetCoreLog()->Error("Wsc::SendApdu() => SW=0x%04lX%s", static_cast<unsigned long>(sw), suffix);
}

int NoStatusWord(unsigned int& length) {
    GetCoreLog()->Error("Wsc::SendApdu() => answer of %u bytes without status word", length);
    // Cleared after logging, so the caller does not take a stray byte for response data.
    length = 0;
    return Pcsc::NotTransacted;
}

void LogTooLong(const char* operation, unsigned int length) {
    GetCoreLog()->Error("Wsc::%s() => data of %u bytes do not fit the command's length field.", operation, length);
}

void Wipe(unsigned char* data, size_t length) {
    // OPENSSL_cleanse is not optimized away, as a memset on a buffer that is not read again may
    // be.
    OPENSSL_cleanse(data, length);
}

}  // namespace WscPrivate

using namespace WscPrivate;

namespace {

// ISO/IEC 7816-4 5.1: GET RESPONSE with the length the card announced.
constexpr unsigned char kGetResponse[4] = {0x00, 0xC0, 0x00, 0x00};
// A short response has at most 256 data bytes and two status bytes, 258 in all, which fits.
constexpr unsigned int kRecordBuffer = 264;
constexpr unsigned int kShortMax = 255;
constexpr unsigned int kAppendBuffer = 512;

}  // namespace

Wsc::Wsc(std::unique_ptr<CardConnectionManager> manager, bool extendedApdu, IWinSCard* scard)
    : m_manager(std::move(manager)), m_extendedApdu(extendedApdu), m_scard(scard) {}

Wsc::~Wsc() {
    // The connection is released before the manager that opened it.
    m_connection.reset();
    m_manager.reset();
}

int Wsc::Open(unsigned int timeoutMs, unsigned int protocols) {
    // An open connection is not replaced: Close must come first.
    if (m_connection || !m_manager)
        return Pcsc::UnsupportedFeature;
    CardConnectionResult result = m_manager->Open(timeoutMs, protocols);
    // The result holds either a connection (index 0) or an error code (index 1).
    if (result.index() == 1)
        return qelstd::get<1>(result);
    std::unique_ptr<CardConnection>& connection = qelstd::get<0>(result);
    // A null connection is turned into an error, so a return of 0 means that m_connection is set.
    if (!connection)
        return Pcsc::UnsupportedFeature;
    m_connection = std::move(connection);
    return 0;
}

int Wsc::ReOpen() {
    if (!m_connection)
        return Pcsc::UnsupportedFeature;
    return m_connection->ReOpen();
}

void Wsc::Close() {
    m_connection.reset();
}

unsigned int Wsc::GetActiveProtocol() const {
    return m_connection ? m_connection->GetActiveProtocol() : 0;
}

// Needs an open connection, which SendApduCore checks. `responseLength` is the buffer size on
// entry and the received length on return; 0 is returned only with at least two bytes received, so
// callers may index the status word from the end.
int Wsc::Transmit(const unsigned char* command, unsigned int length, unsigned char* response,
                  unsigned int& responseLength) {
    const bool t1 = m_connection->GetActiveProtocol() == Pcsc::ProtocolT1;
    SCARD_IO_REQUEST pci{};
    // Whatever is not T=1 is sent as T=0.
    pci.dwProtocol = t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    pci.cbPciLength = sizeof pci;
    const int rc =
        m_scard->SCardTransmit(m_connection->GetHandle(), &pci, command, length, nullptr, response, &responseLength);
    if (rc != 0)
        return rc;
    // ISO/IEC 7816-4: every response ends with the status bytes SW1-SW2.
    // Fewer bytes mean the exchange broke off (a card pulled while it
    // answers), so the command's effect is unknown and must not pass for
    // success.
    return responseLength < 2 ? NoStatusWord(responseLength) : 0;
}

int Wsc::SendApduCore(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                      unsigned int& responseLength, unsigned int /*expected*/) {
    if (!m_connection)
        return Pcsc::UnsupportedFeature;
    // Transmit overwrites responseLength with the received length, so the buffer size is kept to
    // restore it before each further exchange.
    const unsigned int size = responseLength;
    // A command of four bytes (case 1) has no fifth byte.
    const unsigned int fifth = commandLength > 4 ? command[4] : 0;
    // True when something follows the data, normally Le. 00 A4 01 00 02 3F 00 00 has 8 bytes and 2
    // + 5 = 7, so true. A five-byte command gives false, since its fifth byte is Le itself and
    // fifth + 5 is at least 5.
    const bool dataThenLe = fifth + 5 < commandLength;
    unsigned char getResponse[5] = {kGetResponse[0], kGetResponse[1], kGetResponse[2], kGetResponse[3], 0};

    if (m_connection->GetActiveProtocol() == Pcsc::ProtocolT1) {
        int rc = Transmit(command, commandLength, response, responseLength);
        if (rc != 0)
            return rc;
        // 61 xx says that xx bytes wait to be fetched. Only a command that asked for an answer
        // fetches them; otherwise 61 xx goes back to the caller as the status word.
        if (response[responseLength - 2] == 0x61 && dataThenLe) {
            getResponse[4] = response[responseLength - 1];
            // GET RESPONSE writes over the first answer, so it may use the whole buffer again.
            responseLength = size;
            return Transmit(getResponse, sizeof getResponse, response, responseLength);
        }
        return 0;
    }

    // T=0 (ISO/IEC 7816-3 12.2): a case-4 command goes without its Le byte.
    const unsigned int sent = std::min(fifth + 5, commandLength);
    // The eight-byte SELECT above goes out as 7 bytes, a four-byte command as all 4.
    int rc = Transmit(command, sent, response, responseLength);
    if (rc != 0)
        return rc;
    // 6C xx names the right Le, and the command is repeated with it: 00 B0 00 00 00 answered by 6C
    // 20 goes again as 00 B0 00 00 20. The conditions together admit only five-byte commands,
    // whose last byte can be replaced without touching data.
    if (response[responseLength - 2] == 0x6C && sent == 5 && !dataThenLe) {
        unsigned char again[5] = {command[0], command[1], command[2], command[3], response[responseLength - 1]};
        responseLength = size;
        rc = Transmit(again, sizeof again, response, responseLength);
        if (rc != 0)
            return rc;
    }
    if (response[responseLength - 2] == 0x61 && dataThenLe) {
        getResponse[4] = response[responseLength - 1];
        responseLength = size;
        return Transmit(getResponse, sizeof getResponse, response, responseLength);
    }
    return 0;
}

// `sw` works both ways: on entry the status word the caller expects, 0 for any; on return the one
// received. A mismatch gives 22 with `sw` and the data still filled in. When the exchange itself
// fails, `sw` keeps the expected value.
int Wsc::SendApdu(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                  unsigned int& responseLength, unsigned int& sw) {
    const unsigned int expected = sw;
    const int rc = SendApduCore(command, commandLength, response, responseLength, expected);
    if (rc != 0)
        return rc;
    // An override's answer is held to the same rule as the card's.
    if (responseLength < 2)
        return NoStatusWord(responseLength);
    // The status word is cut off the data: for 12 34 90 00 the length drops from 4 to 2 and sw
    // becomes 0x9000.
    responseLength -= 2;
    sw = static_cast<unsigned int>(response[responseLength]) << 8 | response[responseLength + 1];
    return expected == 0 || expected == sw ? 0 : 22;
}

// The exchange behind the file and record commands. Unlike SendApdu it judges no status word: 0
// means only that the card answered, and the caller must look at `sw`.
int Wsc::Exchange(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                  unsigned int& responseLength, unsigned int& sw) {
    // Cleared first, so a failed exchange cannot leave an earlier 0x9000 behind.
    sw = 0;
    const int rc = SendApduCore(command, commandLength, response, responseLength, 0x9000);
    // Negative codes are passed on unchanged; positive ones are logged and become 22.
    if (rc < 0)
        return rc;
    if (rc != 0) {
        LogWscError(rc, "Wsc::SendApdu()");
        return 22;
    }
    if (responseLength < 2)
        return NoStatusWord(responseLength);
    responseLength -= 2;
    sw = static_cast<unsigned int>(response[responseLength]) << 8 | response[responseLength + 1];
    return 0;
}

// Exchanges through a local buffer, so the caller's own needs no room for the status word.
// `*outLength` is the capacity on entry and the data length on return. A refusal by the card still
// returns 0, with no data and the reason in `sw`.
int Wsc::ExchangeInto(const unsigned char* command, unsigned int commandLength, unsigned int bufferSize,
                      unsigned char* out, unsigned int* outLength, unsigned int& sw) {
    unsigned char local[520];
    // Caps the received length at the local buffer, whatever size is asked for.
    unsigned int length = std::min<unsigned int>(bufferSize, sizeof local);
    const int rc = Exchange(command, commandLength, local, length, sw);
    if (!outLength)
        return rc;
    // A failed command returns no data.
    if (rc != 0 || sw != 0x9000) {
        *outLength = 0;
        return rc;
    }
    // Nothing is copied when the data do not fit; the caller learns the length needed and gets
    // 122.
    if (length > *outLength) {
        *outLength = length;
        return 122;
    }
    // Skipped for an answer without data, so `out` may then be null.
    if (length > 0)
        std::memcpy(out, local, length);
    *outLength = length;
    return 0;
}

// Both SELECT forms: Le 00 when an answer is asked for (FCI, FCP, FMD);
// 2 for a file that is not found (6A82), 22 for any other refusal.
int Wsc::SendSelect(unsigned char* apdu, unsigned int length, SelOpt selOpt, unsigned char* response,
                    unsigned int& responseLength) {
    // Appends one byte to the caller's array, so both SelectFile forms size theirs with a spare
    // byte for it.
    if (selOpt == SelFci || selOpt == SelFcp || selOpt == SelFmd)
        apdu[length++] = 0x00;
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, length, kRecordBuffer, response, &responseLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return sw == 0x6A82 ? 2 : 22;
}

int Wsc::SelectFile(unsigned int fileId, SelCtrl selCtrl, SelOpt selOpt, unsigned char* response,
                    unsigned int& responseLength) {
    // Four header bytes, Lc, two identifier bytes and the Le that SendSelect may add make 8.
    unsigned char apdu[8] = {0x00, 0xA4, selCtrl, selOpt};
    unsigned int length = 4;
    // The master file has the fixed identifier 3F00, so `fileId` is ignored. Apart from the three
    // kinds handled here, a selection goes out without Lc and data.
    if (selCtrl == SelMasterFile) {
        apdu[length++] = 0x02;
        apdu[length++] = 0x3F;
        apdu[length++] = 0x00;
    } else if (selCtrl == SelChildDf || selCtrl == SelEf) {
        apdu[length++] = 0x02;
        // High byte first: 0x2F01 is sent as 2F 01.
        apdu[length++] = static_cast<unsigned char>(fileId >> 8);
        apdu[length++] = static_cast<unsigned char>(fileId);
    }
    return SendSelect(apdu, length, selOpt, response, responseLength);
}

int Wsc::SelectFile(const unsigned char* name, unsigned int nameLength, SelOpt selOpt, unsigned char* response,
                    unsigned int& responseLength) {
    // A DF name has at most 16 bytes (ISO/IEC 7816-4 5.3.1.1).
    const unsigned int cut = std::min(nameLength, 16u);
    unsigned char apdu[4 + 1 + 16 + 1] = {0x00, 0xA4, 0x04, selOpt, static_cast<unsigned char>(cut)};
    unsigned int length = 5;
    if (cut > 0)
        std::memcpy(apdu + length, name, cut);
    // Lc above holds the cut length as well, so it agrees with the bytes copied even for a longer
    // name.
    length += cut;
    return SendSelect(apdu, length, selOpt, response, responseLength);
}

int Wsc::ReadRecord(unsigned int record, unsigned int le, unsigned char* response, unsigned int& responseLength) {
    // With P2 04, P1 is a record number in the current file. Only the low byte of `record` and
    // `le` is sent, so an `le` of 256 becomes 00, which asks for up to 256 bytes.
    const unsigned char apdu[5] = {0x00, 0xB2, static_cast<unsigned char>(record), 0x04,
                                   static_cast<unsigned char>(le)};
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, sizeof apdu, kRecordBuffer, response, &responseLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    // A missing record has its own code and no log entry, since callers reading record after
    // record meet it at the end of the file.
    if (sw == 0x6A83)
        return 1168;
    LogSw(sw, "");
    return 22;
}

int Wsc::ReadBinary(unsigned int offset, unsigned int le, unsigned char* response, unsigned int& responseLength) {
    // The offset travels in P1 and P2, high byte first. It must stay below 0x8000, as ISO/IEC
    // 7816-4 reads a P1 with bit 8 set as a short file identifier. An `le` above 255 becomes 00,
    // asking for up to 256 bytes.
    const unsigned char apdu[5] = {0x00, 0xB0, static_cast<unsigned char>(offset >> 8),
                                   static_cast<unsigned char>(offset),
                                   static_cast<unsigned char>(le <= kShortMax ? le : 0)};
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, sizeof apdu, kRecordBuffer, response, &responseLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

int Wsc::ReadBinaryFile(unsigned char* buffer, unsigned int& length) {
    return ReadBinaryFile(buffer, length, false);
}

// Reads from offset 0 until the file ends. `length` is the capacity on entry and counts the bytes
// copied so far, so after a failure it tells how much of the buffer is filled.
int Wsc::ReadBinaryFile(unsigned char* buffer, unsigned int& length, bool secureMessaging) {
    const unsigned int capacity = length;
    length = 0;
    unsigned int offset = 0;
    unsigned char chunk[kRecordBuffer];
    for (;;) {
        const unsigned char apdu[5] = {0x00, 0xB0, static_cast<unsigned char>(offset >> 8),
                                       static_cast<unsigned char>(offset), 0x00};
        unsigned int got = sizeof chunk;
        unsigned int sw = 0;
        const int rc = Exchange(apdu, sizeof apdu, chunk, got, sw);
        if (rc != 0)
            return rc;
        // The offset lies past the end, which is how a file of exactly 512 bytes finishes: reads
        // at 0 and 256 are full, and the one at 512 gets 6B00. On the first read it means success
        // with length 0.
        if (sw == 0x6B00)
            return 0;
        if (sw == 0x6982) {
            LogSw(sw, " - access denied");
            return 5;
        }
        if (sw != 0x9000) {
            LogSw(sw, "");
            return 22;
        }
        // Without progress the same offset would be read again without end.
        if (got == 0)
            return 0;
        // The piece that does not fit is dropped whole; the earlier ones stay in the buffer.
        if (offset + got > capacity)
            return 122;
        std::memcpy(buffer + offset, chunk, got);
        length += got;
        offset += got;
        // A plain short read marks the end: 300 bytes arrive as 256 and 44. Under secure messaging
        // a piece can be shorter than 256 in mid-file, so reading goes on until 6B00 or an empty
        // answer.
        if (!secureMessaging && got < 256)
            return 0;
    }
}

int Wsc::UpdateBinary(unsigned int offset, const unsigned char* data, unsigned int length) {
    return UpdateBinary(offset, data, length, false);
}

int Wsc::UpdateBinary(unsigned int offset, const unsigned char* data, unsigned int length, bool secureMessaging) {
    // Secure messaging needs room in the data field for its own objects.
    const unsigned int piece = secureMessaging ? 223 : 255;
    unsigned char apdu[5 + 255];
    // 500 bytes go out as 255 + 245, or as 223 + 223 + 54 with secure messaging. A length of 0
    // sends nothing and succeeds.
    for (unsigned int written = 0; written < length;) {
        const unsigned int size = std::min(piece, length - written);
        const unsigned int at = offset + written;
        apdu[0] = 0x00;
        apdu[1] = 0xD6;
        apdu[2] = static_cast<unsigned char>(at >> 8);
        apdu[3] = static_cast<unsigned char>(at);
        apdu[4] = static_cast<unsigned char>(size);
        std::memcpy(apdu + 5, data + written, size);
        unsigned char answer[kRecordBuffer];
        unsigned int got = sizeof answer;
        unsigned int sw = 0;
        // Pieces already written stay on the card when a later one fails, so an error can leave
        // the file partly updated.
        const int rc = Exchange(apdu, 5 + size, answer, got, sw);
        if (rc != 0)
            return rc;
        if (sw != 0x9000) {
            LogSw(sw, "");
            return 22;
        }
        written += size;
    }
    return 0;
}

namespace {

// The record-writing words: no record left, no space left.
int RecordWriteStatus(unsigned int sw) {
    // Both full conditions return 8; only the log tells them apart.
    if (sw == 0x6981) {
        LogSw(sw, " - record limit exceeded");
        return 8;
    }
    if (sw == 0x6A84) {
        LogSw(sw, " - not enough file space");
        return 8;
    }
    LogSw(sw, "");
    return 22;
}

}  // namespace

int Wsc::UpdateRecord(unsigned int record, const unsigned char* data, unsigned int length) {
    // A cut record would be stored as if it were the caller's.
    if (length > kShortMax) {
        LogTooLong("UpdateRecord", length);
        return 22;
    }
    unsigned char apdu[5 + 255] = {0x00, 0xDC, static_cast<unsigned char>(record), 0x04,
                                   static_cast<unsigned char>(length)};
    if (length > 0)
        std::memcpy(apdu + 5, data, length);
    unsigned char answer[kRecordBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    const int rc = Exchange(apdu, 5 + length, answer, got, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    return RecordWriteStatus(sw);
}

int Wsc::AppendRecord(const unsigned char* data, unsigned int length) {
    unsigned char apdu[kAppendBuffer] = {0x00, 0xE2, 0x00, 0x00};
    unsigned int size = 4;
    // Up to 255 bytes use the one-byte Lc, even when extended length is available.
    if (length <= kShortMax) {
        apdu[size++] = static_cast<unsigned char>(length);
    } else if (!m_extendedApdu) {
        GetCoreLog()->Error("Wsc::AppendRecord() => Does not support extended length encoding.");
        return 22;
    } else if (length > kAppendBuffer - 7) {
        // The extended header takes 4 + 3 bytes, which leaves 505 of the 512 for data.
        LogTooLong("AppendRecord", length);
        return 22;
    } else {
        // Extended Lc is a zero byte and two length bytes: 300 is sent as 00 01 2C.
        apdu[size++] = 0x00;
        apdu[size++] = static_cast<unsigned char>(length >> 8);
        apdu[size++] = static_cast<unsigned char>(length);
    }
    if (length > 0)
        std::memcpy(apdu + size, data, length);
    size += length;
    unsigned char answer[kRecordBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    const int rc = Exchange(apdu, size, answer, got, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    return RecordWriteStatus(sw);
}

int Wsc::SearchRecord(SearchMode mode, unsigned int record, const unsigned char* pattern, unsigned int patternLength,
                      unsigned char* response, unsigned int& responseLength) {
    // A longer pattern is cut, not refused, so the card compares only its first 255 bytes.
    const unsigned int cut = std::min(patternLength, kShortMax);
    unsigned char apdu[5 + 255 + 1] = {0x00, 0xA2, static_cast<unsigned char>(record), mode,
                                       static_cast<unsigned char>(cut)};
    if (cut > 0)
        std::memcpy(apdu + 5, pattern, cut);
    // The final byte is Le, which the array's extra byte is for; the answer goes to `response`.
    apdu[5 + cut] = 0x00;
    unsigned int sw = 0;
    const int rc = ExchangeInto(apdu, 6 + cut, kRecordBuffer, response, &responseLength, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    // Either word means that no record matched, reported with the code ReadRecord uses for a
    // missing record.
    if (sw == 0x6282 || sw == 0x6A83)
        return 1168;
    LogSw(sw, "");
    return 22;
}

namespace {

bool Contains(const unsigned char* data, unsigned int length, const unsigned char* pattern,
              unsigned int patternLength) {
    // std::search finds an empty pattern at the start, which for empty data is also the end; the
    // test below would then call it not found.
    if (patternLength == 0)
        return true;
    return std::search(data, data + length, pattern, pattern + patternLength) != data + length;
}

}  // namespace

// Does the search on this side, reading record after record and writing the numbers of the matches
// to `records`. On entry `count` is the room there and also the most records read; on return it is
// the number of matches. Using up that many reads without a match returns 0 with a count of 0.
int Wsc::SearchRecordEmulation(SearchMode mode, unsigned int record, const unsigned char* pattern,
                               unsigned int patternLength, unsigned char* records, unsigned int& count,
                               bool readWholeRecords) {
    const unsigned int capacity = count;
    const unsigned int cut = std::min(patternLength, kShortMax);
    if (capacity == 0)
        return 0;
    // A search anywhere asks for up to 255 bytes of each record, other modes only for as many as
    // the pattern has.
    const unsigned char le =
        readWholeRecords ? 0x00 : (mode == SearchAnywhere ? 0xFF : static_cast<unsigned char>(cut));
    unsigned int found = 0;
    int result = 0;
    bool done = false;
    for (unsigned int i = 0; i < capacity && !done; ++i) {
        const unsigned char apdu[5] = {0x00, 0xB2, static_cast<unsigned char>(record + i), 0x04, le};
        unsigned char data[kRecordBuffer];
        unsigned int got = sizeof data;
        unsigned int sw = 0;
        const int rc = Exchange(apdu, sizeof apdu, data, got, sw);
        // A failed read ends the search with its failure: the records not
        // read would otherwise count as not matching, and a search for a
        // free record on a pulled card would answer "card full".
        if (rc < 0) {
            result = rc;
            break;
        }
        if (rc != 0) {
            result = 22;
            break;
        }
        // This is the regular end, past the last record: success if anything matched before it.
        if (sw == 0x6A83) {
            result = found > 0 ? 0 : 1168;
            break;
        }
        // 6282 warns that the record ended before Le bytes were read; the data are still good to
        // compare.
        if (sw != 0x9000 && sw != 0x6282) {
            LogSw(sw, "");
            result = 22;
            break;
        }
        const unsigned char number = static_cast<unsigned char>(record + i);
        bool match = false;
        if (mode == SearchAnywhere) {
            match = got > 0 && got >= cut && Contains(data, got, pattern, cut);
        } else if (mode == SearchFirstByte) {
            // This mode takes a pattern of exactly 04 00 02 xx or 04 00 0A xx; anything else ends
            // with 11, though only after the first record has been read. xx is compared with the
            // record's first byte.
            if (cut != 4 || pattern[0] != 0x04 || pattern[1] != 0x00 || (pattern[2] != 0x02 && pattern[2] != 0x0A)) {
                result = 11;
                break;
            }
            match = got > 0 && data[0] == pattern[3];
            // Bit 0x08 separates the two patterns: 0A stops at the first match, 02 goes on
            // collecting.
            done = match && (pattern[2] & 0x08) != 0;
        } else {
            done = true;
        }
        if (match && found < capacity)
            records[found++] = number;
    }
    // Set after a failure too, so matches found before it remain usable.
    count = found;
    return result;
}

int Wsc::CreateFile(FileType type, const unsigned char* fcp, unsigned int length) {
    // Refused rather than cut: a shortened description would no longer match its own inner
    // lengths.
    if (length > kShortMax) {
        LogTooLong("CreateFile", length);
        return 22;
    }
    unsigned char apdu[5 + 255] = {0x00, 0xE0, type, 0x00, static_cast<unsigned char>(length)};
    if (length > 0)
        std::memcpy(apdu + 5, fcp, length);
    unsigned char answer[kRecordBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    const int rc = Exchange(apdu, 5 + length, answer, got, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    if (sw == 0x6A84) {
        LogSw(sw, " - not enough file space");
        return 8;
    }
    LogSw(sw, "");
    return 22;
}

int Wsc::DeleteFile(FileType type, unsigned int fileId) {
    const unsigned char apdu[7] = {0x00,
                                   0xE4,
                                   static_cast<unsigned char>(type == DedicatedFile ? 0x01 : 0x02),
                                   0x00,
                                   0x02,
                                   static_cast<unsigned char>(fileId >> 8),
                                   static_cast<unsigned char>(fileId)};
    unsigned char answer[kRecordBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    const int rc = Exchange(apdu, sizeof apdu, answer, got, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    if (sw == 0x6982) {
        LogSw(sw, " - access denied");
        return 5;
    }
    LogSw(sw, "");
    return 22;
}

int Wsc::ActivateFile() {
    // No identifier is sent, so the command acts on the file currently selected. It has no fifth
    // byte, and SendApduCore sends just these four bytes.
    const unsigned char apdu[4] = {0x00, 0x44, 0x00, 0x00};
    unsigned char answer[kRecordBuffer];
    unsigned int got = sizeof answer;
    unsigned int sw = 0;
    const int rc = Exchange(apdu, sizeof apdu, answer, got, sw);
    if (rc != 0 || sw == 0x9000)
        return rc;
    LogSw(sw, "");
    return 22;
}

}  // namespace Cardloft::Core
