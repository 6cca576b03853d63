#pragma once
// Layer iso7816/ of the card core (QELCardloftCore/src/iso7816/): the ISO/IEC 7816-4 command layer
// with its TLV and APDU codecs; it uses the layers up to PC/SC.
//
// The card core's ISO/IEC 7816-4 command layer: one card connection, the
// command APDUs the card classes need, transmission with the T=0 and T=1
// rules, and status words turned into command-layer results.
//
// Results: 0 success; 2 file not found; 5 access denied; 8 no room on the
// card; 11 search pattern not usable by the emulated search; 22 any other
// status word, data that do not fit a command's length field, or an
// override's own failure; 122 the caller's buffer is too small (the needed
// length is returned); 1168 record not found; PC/SC codes 0x8010xxxx
// (negative), among them 0x8010000A time-out, 0x8010001F unexpected state
// (also every command on a closed layer, without a PC/SC call), 0x8010002A
// invalid PIN values, 0x8010006B wrong PIN, 0x8010006C PIN blocked,
// 0x8010006E cancelled by the user.
//
// Buffers that held a PIN, PUK or new PIN are wiped after the exchange; the
// core log gets status words only, never APDU contents.
#include <memory>

#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/ReaderFeatures.h"
#include "QELCardloftCore/WinSCard.h"

namespace Cardloft::Core {

// Does nothing; kept for hosts that call it.
QELCARDLOFTCORE_EXPORT void TraceApdu(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int,
                                      unsigned int, unsigned char);

class QELCARDLOFTCORE_EXPORT Wsc {
public:
    // SELECT P1 (ISO/IEC 7816-4 table 39).
    enum SelCtrl : unsigned char { SelMasterFile = 0x00, SelChildDf = 0x01, SelEf = 0x02, SelParentDf = 0x03 };
    // SELECT P2: what the card answers.
    enum SelOpt : unsigned char { SelFci = 0x00, SelFcp = 0x04, SelFmd = 0x08, SelNoResponse = 0x0C };
    // SEARCH RECORD P2: 4 finds the pattern anywhere in records from P1 on;
    // 7 compares the first byte (pattern 04 00 02 xx, or 04 00 0A xx for the
    // first match only).
    enum SearchMode : unsigned char { SearchAnywhere = 0x04, SearchFirstByte = 0x07 };
    // CREATE FILE P1; DELETE FILE sends P1 01 for a dedicated file, else 02.
    enum FileType : unsigned char { ElementaryFile = 0x00, DedicatedFile = 0x38 };
    // RESET RETRY COUNTER P1 low nibble (ISO/IEC 7816-4 11.5.10).
    enum RrcDataMode : unsigned char {
        RrcResetAndNewCode = 0,
        RrcResetCodeOnly = 1,
        RrcNewCodeOnly = 2,
        RrcNoData = 3
    };
    // MSE SET P1: the operations the environment applies to.
    enum MseMode : unsigned char { MseSetCompute = 0x41, MseSetVerify = 0x81, MseSetBoth = 0xF1 };
    // MSE SET P2: the control reference template.
    enum MseCrt : unsigned char { CrtAuthentication = 0xA4, CrtConfidentiality = 0xB8, CrtSignature = 0xB6 };
    // How ComputeSignature hands its data to the card: 0 the hash by PSO
    // HASH first, 1 the data inside COMPUTE DIGITAL SIGNATURE, 2 and up the
    // card signs what it already holds.
    enum HashPassingMode : unsigned int { HashFirst = 0, DataInCommand = 1, DataOnCard = 2 };
    // The decipher data field: 0 padding indicator 81, 1 padding indicator
    // 85, 2 a 9C object.
    enum EncryptionScheme : unsigned int { SchemeRsaPkcs1 = 0, SchemeRsaOaep = 1, SchemeEcdh = 2 };
    // GENERATE ASYMMETRIC KEY PAIR P1 bits; 80 and 81 answer with the
    // public key (extended Le).
    enum GenerateAsymKeyPairMode : unsigned char {
        GenerateAndReadKey = 0x80,
        GenerateAndReadKeyAlt = 0x81,
        ReadPublicKeyOnly = 0x82
    };
    enum GenerateAsymKeyPairFlag : unsigned char { GenerateNoFlag = 0x00, GenerateFlagBit = 0x01 };

    // Takes the manager; no connection yet. Transmission goes to `scard`.
    Wsc(std::unique_ptr<CardConnectionManager> manager, bool extendedApdu, IWinSCard* scard = GetWinSCard());
    virtual ~Wsc();
    Wsc(const Wsc&) = delete;
    Wsc& operator=(const Wsc&) = delete;

    // 0, the manager's code, or 0x8010001F when already open (the open
    // connection stays) or the manager gives nothing.
    virtual int Open(unsigned int timeoutMs, unsigned int protocols);
    // Reconnects with a card reset; 0x8010001F when closed.
    virtual int ReOpen();
    virtual void Close();
    bool IsOpened() const { return m_connection != nullptr; }
    // 1 T=0, 2 T=1, 0 when closed.
    unsigned int GetActiveProtocol() const;
    bool GetExtendedApdu() const { return m_extendedApdu; }

    // Reads a transparent file from offset 0 into `buffer`, whose capacity
    // `length` gives on entry; on return `length` counts the bytes read.
    // 122 when the file is larger (the complete pieces that fitted stay).
    virtual int ReadBinaryFile(unsigned char* buffer, unsigned int& length);
    int ReadBinaryFile(unsigned char* buffer, unsigned int& length, bool secureMessaging);
    // Writes in pieces of 255 bytes (223 with secure messaging); the first
    // failing piece stops the write.
    virtual int UpdateBinary(unsigned int offset, const unsigned char* data, unsigned int length);
    int UpdateBinary(unsigned int offset, const unsigned char* data, unsigned int length, bool secureMessaging);

    // One command APDU; `response` receives data and status word,
    // `responseLength` is its size on entry and the answer's on return.
    // 0 or the PC/SC code; an answer of fewer than 2 bytes (no status word)
    // is a failed transmission, Pcsc::NotTransacted. `expected` is for
    // overrides.
    virtual int SendApduCore(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                             unsigned int& responseLength, unsigned int expected);
    // `sw` holds the expected word on entry (0 takes any) and the received
    // one on return; 22 when they differ. A failure leaves `sw` as it was;
    // an override's answer without a status word is Pcsc::NotTransacted.
    int SendApdu(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                 unsigned int& responseLength, unsigned int& sw);

    // File and record commands. Answers go into the caller's buffer without
    // the status word; 122 with the needed length when it is too small; a
    // length of 0 when the command failed.
    int SelectFile(unsigned int fileId, SelCtrl selCtrl, SelOpt selOpt, unsigned char* response,
                   unsigned int& responseLength);
    // The name is cut to 16 bytes.
    int SelectFile(const unsigned char* name, unsigned int nameLength, SelOpt selOpt, unsigned char* response,
                   unsigned int& responseLength);
    int ReadRecord(unsigned int record, unsigned int le, unsigned char* response, unsigned int& responseLength);
    int ReadBinary(unsigned int offset, unsigned int le, unsigned char* response, unsigned int& responseLength);
    // Up to 255 bytes; longer data are refused with 22 without sending.
    int UpdateRecord(unsigned int record, const unsigned char* data, unsigned int length);
    // Up to 255 bytes with a short Lc, up to 505 with an extended one when
    // the reader takes extended APDUs; else 22 without sending.
    int AppendRecord(const unsigned char* data, unsigned int length);
    // The pattern is cut to 255 bytes.
    int SearchRecord(SearchMode mode, unsigned int record, const unsigned char* pattern, unsigned int patternLength,
                     unsigned char* response, unsigned int& responseLength);
    // SEARCH RECORD done with READ RECORD: `count` is the capacity of
    // `records` (one record number per byte) and, on return, the matches.
    int SearchRecordEmulation(SearchMode mode, unsigned int record, const unsigned char* pattern,
                              unsigned int patternLength, unsigned char* records, unsigned int& count,
                              bool readWholeRecords);
    // Up to 255 bytes of FCP; longer are refused with 22 without sending.
    int CreateFile(FileType type, const unsigned char* fcp, unsigned int length);
    int DeleteFile(FileType type, unsigned int fileId);
    int ActivateFile();

    // PIN commands; PINs are cut to 12 bytes. `triesLeft` is written only
    // for a 63Cx answer. A null or empty PIN asks for the state.
    int Verify(unsigned int reference, const unsigned char* pin, unsigned int pinLength, unsigned int& triesLeft);
    int ChangeAuthCode(unsigned int reference, const unsigned char* oldPin, unsigned int oldLength,
                       const unsigned char* newPin, unsigned int newLength, bool proprietary, unsigned int& triesLeft);
    int ResetAuthCode(RrcDataMode mode, unsigned int reference, const unsigned char* newCode, unsigned int newLength,
                      unsigned int p1High, const unsigned char* resetCode, unsigned int resetLength, bool proprietary,
                      unsigned int& triesLeft);

    // The exchange of Ingenico terminals: the PIN is typed on the terminal
    // while the layer polls (80 ins 00 p2 01 d); pause and budget come from
    // the core configuration. `sw` as in SendApdu.
    int SendApduProprietaryProtocol(unsigned char ins, unsigned char p2, unsigned char* response,
                                    unsigned int& responseLength, unsigned int& sw);
    // Sends the abort command once.
    int SendApduProprietaryCmdTimeout(unsigned char ins, unsigned char p2, unsigned char* response,
                                      unsigned int& responseLength, unsigned int& sw);

    // PC/SC part 10: the reader's feature list; the PC/SC result.
    int ReaderGetFeatureRequest(ReaderFeatures& features);
    // VERIFY with the PIN typed on the reader's pad.
    int VerifySPE(unsigned int reference, unsigned int& triesLeft);
    int VerifyViaSpr532(unsigned int reference, unsigned int& triesLeft) { return VerifySPE(reference, triesLeft); }

    // Security environment, keys and cryptograms. Data that do not fit the
    // length field are refused with 22 without sending.
    int Mse(MseMode mode, MseCrt crt, const unsigned char* data, unsigned int length);
    int MseRestore(unsigned char environment);
    int InternalAuthenticate(const unsigned char* data, unsigned int length, unsigned char* response,
                             unsigned int& responseLength);
    // Mode 0 takes a hash of up to 253 bytes; mode 1 up to 255 bytes, or
    // 65535 with extended APDUs.
    int ComputeSignature(const unsigned char* data, unsigned int length, unsigned char* signature,
                         unsigned int& signatureLength, HashPassingMode mode);
    // One APDU with extended lengths; up to 512 bytes of cryptogram.
    int DecipherCmdExtendedLcLe(const unsigned char* cryptogram, unsigned int length, unsigned char* plain,
                                unsigned int& plainLength, EncryptionScheme scheme);
    // Command chaining in pieces of 224 bytes, for readers without extended
    // APDUs; the cryptogram is cut to 512 bytes.
    int DecipherCmdChained(const unsigned char* cryptogram, unsigned int length, unsigned char* plain,
                           unsigned int& plainLength, EncryptionScheme scheme);
    // 22 for any status word but 9000, a refusal (6982) included.
    int TerminateKey(unsigned char keyNumber);
    // Without a buffer: 122 when the card answers with data.
    int GenerateAsymKeyPair(GenerateAsymKeyPairMode mode, GenerateAsymKeyPairFlag flag);
    int GenerateAsymKeyPair(GenerateAsymKeyPairMode mode, GenerateAsymKeyPairFlag flag, unsigned char* response,
                            unsigned int& responseLength);

protected:
    CardConnection* GetConnection() const { return m_connection.get(); }
    IWinSCard* GetScard() const { return m_scard; }

private:
    // Sends with the common status handling: a PC/SC code or an override's
    // failure (logged, 22) is returned, and an answer without a status word
    // is Pcsc::NotTransacted; otherwise 0 with `sw` set and the word cut off.
    int Exchange(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                 unsigned int& responseLength, unsigned int& sw);
    // Exchange into a local buffer, the answer copied by the output rule.
    int ExchangeInto(const unsigned char* command, unsigned int commandLength, unsigned int bufferSize,
                     unsigned char* out, unsigned int* outLength, unsigned int& sw);
    int Transmit(const unsigned char* command, unsigned int length, unsigned char* response,
                 unsigned int& responseLength);
    int SendSelect(unsigned char* apdu, unsigned int length, SelOpt selOpt, unsigned char* response,
                   unsigned int& responseLength);
    int PinStatus(int result, unsigned int sw, unsigned int& triesLeft, bool query);
    int ResetStatus(int result, unsigned int sw, unsigned int& triesLeft);
    int ProprietaryPin(unsigned char ins, unsigned int reference, unsigned int& sw);
    int Control(unsigned int code, const void* input, unsigned int inputLength, unsigned char* output,
                unsigned int outputLength, unsigned int* returned);

    std::unique_ptr<CardConnectionManager> m_manager;
    std::unique_ptr<CardConnection> m_connection;
    bool m_extendedApdu;
    IWinSCard* m_scard;
};

}  // namespace Cardloft::Core
