#pragma once
// A software card that follows ISO/IEC 7816-4 and 7816-8 itself, written
// without any card-core code: a file system (MF 3F00, DFs by identifier
// and name, transparent and linear record files, short identifiers), PINs
// with retry counters, security environments and RSA keys held in OpenSSL,
// the T=0 transport rules (61xx, 6Cxx, 6700) or T=1 with or without
// extended lengths, and an Ingenico terminal script for CLA 80 commands.
// Its third tier is the card side of device authentication with AES-128
// keys (EF.SN.ICC, GET CHALLENGE, MSE 81 A4, MUTUAL AUTHENTICATE) and
// secure messaging (ISO/IEC 7816-4 section 10: 87/97/99/8E, CMAC) on every
// command while the session lasts, written over OpenSSL EVP directly.
// Rules added with Answer win over the card's own processing.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_testing/pcscd/PcscRig.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tolvane_testing {

class IsoCard : public SoftCard {
public:
    enum Protocol { T0, T1 };
    // 3B 02 14 50: a T=0 card.
    static const Bytes kT0Atr;
    // A T=1 card (TD1 announces T=1 only).
    static const Bytes kT1Atr;

    IsoCard(Protocol protocol, bool extendedLengths);
    ~IsoCard() override;

    // Back to an empty MF: no files, PINs, keys, environment or script.
    void Reset();

    static constexpr uint16_t kMasterFile = 0x3F00;
    static constexpr int kNoPin = -1;

    // Files under the DF `parent` (its identifier must be unique on the
    // card; the new file's within the DF).
    void AddDf(uint16_t parent, uint16_t id, const Bytes& name);
    void AddTransparent(uint16_t parent, uint16_t id, const Bytes& content, int readPin = kNoPin,
                        unsigned char sfi = 0);
    void AddRecordFile(uint16_t parent, uint16_t id, const std::vector<Bytes>& records, size_t maxRecords,
                       unsigned char sfi = 0);
    // A record file in the DF at `dfPath` (from the MF, MF excluded).
    void AddRecordFileAt(const std::vector<uint16_t>& dfPath, uint16_t id, const std::vector<Bytes>& records,
                         size_t maxRecords);
    // DELETE FILE of it answers 6982.
    void Protect(uint16_t id);
    // What an access-rule record means for the files that CREATE FILE puts
    // directly below the DF `df`: a file whose FCP names `rule` (A1 03 8B
    // 01 rule) can be read only after `readPin` was verified (kNoPin:
    // always); READ BINARY answers 6982 before. Rules not given restrict
    // nothing.
    void SetAccessRule(uint16_t df, unsigned char rule, int readPin);
    // The access-rule record the FCP of the file at `path` (from the MF, MF
    // excluded) named at its creation (0: none), and whether the file is
    // active.
    unsigned char AccessRule(const std::vector<uint16_t>& path) const;
    bool ActiveAt(const std::vector<uint16_t>& path) const;
    // Replaces the content of the EF at `path` (of a private-key EF in a
    // record file too: its key as DER PKCS#8).
    void SetContentAt(const std::vector<uint16_t>& path, const Bytes& content);
    // Protect for the file at `path`.
    void ProtectAt(const std::vector<uint16_t>& path);
    // The bytes CREATE FILE and record writes may still use.
    size_t FreeSpace() const;
    // Bytes that CREATE FILE and APPEND RECORD may still use (6A84 beyond).
    void SetFreeSpace(size_t bytes);
    // The MF's FCP reports those bytes under tag 85 (4 bytes), as the
    // Starcos cards do; off after Reset.
    void ReportFreeSpace(bool report);
    Bytes Content(uint16_t id) const;
    std::vector<Bytes> Records(uint16_t id) const;
    // Replaces the records of an existing record file.
    void SetRecords(uint16_t id, const std::vector<Bytes>& records);
    // The room of a record file: its records together hold at most `bytes`
    // (UPDATE and APPEND RECORD answer 6A84 beyond), and at most
    // `maxRecords` records (APPEND RECORD answers 6981 beyond).
    void SetRecordFileLimits(uint16_t id, size_t maxRecords, size_t bytes);
    bool Exists(uint16_t id) const;
    bool Active(uint16_t id) const;
    // Takes the file (and what it holds) off the card.
    void RemoveFile(uint16_t id);
    // A cyclic record file (ISO/IEC 7816-4 7.3.1): APPEND RECORD puts the
    // new record first (record 1) and drops the oldest one when the file
    // is full, instead of answering 6981; 6A84 while the free room is
    // below the record's size.
    void MakeCyclic(uint16_t id);
    // UPDATE RECORD and APPEND RECORD of the file answer 6982 unless they
    // arrive under secure messaging.
    void RequireSecureWrites(uint16_t id);
    // Record `record` of `id`, while the file holds fewer records, reads as
    // the state of PIN `reference`: 83 01 reference, 91 02 (00 00 while
    // deactivated, else FF FF), 96 02 tries left and maximum, as a
    // key-description record shows a PIN's counter. Records stored with
    // SetRecords up to that number replace it.
    void MirrorPin(uint16_t id, unsigned char record, int reference);

    // A PIN with its retry counter; `resetBy` names the PUK that RESET
    // RETRY COUNTER takes for it (kNoPin: none).
    void AddPin(int reference, const Bytes& value, int maxTries, int resetBy = kNoPin);
    void Deactivate(int reference);
    // Sets the tries left (at most the maximum).
    void SetTries(int reference, int tries);
    int TriesLeft(int reference) const;
    bool Verified(int reference) const;
    Bytes PinValue(int reference) const;

    // An RSA key of `bits` usable after `pin` was verified.
    void AddRsaKey(int reference, int bits, int pin);
    bool HasKey(int reference) const;
    // The public key as PEM (for openssl pkeyutl).
    std::string PublicKeyPem(int reference) const;

    // Key pairs held in files. A private key is the content of its
    // private-key EF, an EF 0Fxx (DER PKCS #8, or the CRT component records
    // 92-97 and the exponent record 97, or the EC record 99, that an import
    // appends), and never leaves the card: READ BINARY and READ RECORD of
    // such an EF answer 6982. MSE SET with the key reference 84 03 80 kk 00
    // names the key of eSign slot kk, else EF 0F01 of the current DF (a key
    // DF). A key DF's key is ruled by record 2 of the DF's access-rule file
    // 0030 and works only after ACTIVATE FILE of the DF; a slot's key by its
    // PIN. GENERATE ASYMMETRIC KEY PAIR (P1 00, 02, C4) puts the next pool
    // key (KeyPool.h) of the size the private-key EF's FCP gives (P-384 for
    // the algorithm reference 43 10) into the private-key EF and the public
    // key into the public-key EF: plain RSA (81, 82), for P1 02 the export
    // data object A8 signed with the card's export key named by MSE SET A4,
    // for an EC key 86 X Y C1 05 and the curve's object identifier.
    struct KeySlot {
        uint16_t df = 0;
        unsigned char keyNumber = 0;
        uint16_t privateEf = 0;
        uint16_t publicEf = 0;
        // Record of the DF's key-description file 0013 whose third object
        // 8A 01 shows the slot's life cycle (0 for none).
        unsigned char descriptionRecord = 0;
        int bits = 2048;  // RSA modulus size; 384 for a P-384 key
        int pin = kNoPin;
    };
    // Creates the slot's two EFs in `slot.df` (identifiers may repeat in
    // other DFs); the slot starts free (terminated, life cycle 0C).
    void AddKeySlot(const KeySlot& slot);
    // The life cycle of slot `keyNumber`: 0C free, 05 holding a key.
    unsigned char SlotLifeCycle(unsigned char keyNumber) const;
    // Sets it, as a personalisation that wrote a slot's key does (05).
    void SetSlotLifeCycle(unsigned char keyNumber, unsigned char lifeCycle);
    // A key of the card itself (the pool's CardTestKeyFile) that MSE SET A4
    // 84 03 xx `reference` 00 names for signing export data objects.
    void AddExportKey(unsigned char reference);
    // Files by their path from the MF, MF excluded (identifiers repeat in
    // key DFs and eSign slots).
    bool ExistsAt(const std::vector<uint16_t>& path) const;
    Bytes ContentAt(const std::vector<uint16_t>& path) const;
    std::vector<Bytes> RecordsAt(const std::vector<uint16_t>& path) const;
    // Replaces the records of the record file at `path`.
    void SetRecordsAt(const std::vector<uint16_t>& path, const std::vector<Bytes>& records);
    // The key of the private-key EF at `path` as PKCS #8 PEM; empty when it
    // holds none.
    std::string PrivateKeyPemAt(const std::vector<uint16_t>& path) const;
    // The pool file of the key the last GENERATE put on the card.
    std::string LastGeneratedKeyFile() const;

    // A card pulled from the reader part way through an operation: after
    // `commands` more commands the next one gets no answer and `pull` runs
    // on a thread of its own (it removes the card from its reader, which
    // ends the exchange). SIZE_MAX switches it off; the thread is joined
    // then and with the card.
    void PullAfter(size_t commands, std::function<void()> pull);

    // CLA 80 commands get these answers in turn; the last one repeats.
    void ScriptTerminal(const std::vector<Bytes>& answers);

    // How RESET RETRY COUNTER reads its data. Iso: by the low nibble of P1
    // (ISO/IEC 7816-4 11.5.10: 0 reset code and new code, 1 reset code, 2
    // new code after the reset code was verified, 3 nothing); unblocking
    // alone needs a blocked PIN. TransportFirst (the Starcos 3.0 kind): P1
    // 10 carries the transport PIN and then the new PIN, after the reset
    // code was verified; other P1 as Iso. ResetUnblocked (the eSign kinds):
    // as Iso, but P1 01 also resets the counter of a PIN that is not
    // blocked. Iso again after Reset.
    enum class ResetStyle { Iso, TransportFirst, ResetUnblocked };
    void SetResetStyle(ResetStyle style);
    // The value TransportFirst expects ahead of the new PIN (6A80 else);
    // none after Reset.
    void SetTransportPin(const Bytes& value);
    // A PIN's value, its counter untouched.
    void SetPinValue(int reference, const Bytes& value);

    // An Ingenico terminal's keypad in front of the card, for its own PIN
    // commands 80 24 (change) and 80 2C (reset) 00 ref 01 d: d 00 starts
    // an entry, 01 polls it and 02 aborts it. While the user "types" (the
    // first `polls` polls) the terminal answers 6100; then, unless
    // `outcome` is not 0 (6400 time-out, 6401 cancelled, 6402 wrong
    // input: answered instead), it sends the card CHANGE REFERENCE DATA
    // (typed[0] || typed[1]) or RESET RETRY COUNTER P1 00 (typed[0] ||
    // typed[1]) for every card reference that `references` lists for ref,
    // in order, and answers the first failing status word or the last one.
    // An abort answers 6400. Off after Reset.
    void EmulatePinTerminal(std::map<int, std::vector<int>> references, std::vector<Bytes> typed, int polls,
                            unsigned int outcome = 0);
    // The terminal commands received (start, poll, abort), as sent.
    std::vector<Bytes> TerminalCommands() const;

    // Device authentication with these AES-128 keys (16 bytes each). The
    // serial SN.ICC is the content of the transparent file of short
    // identifier 2 under the MF (its last 8 bytes). A session begins with a
    // successful MUTUAL AUTHENTICATE and ends with a power-off or reset, a
    // command without secure messaging (then processed plain) or a command
    // whose secure messaging is wrong (answered 6988).
    void EnableDeviceAuthentication(const Bytes& macKey, const Bytes& encKey);
    // Each spoils one thing of the next answer that carries it, once.
    enum class Spoil {
        None,
        ChallengeLength,     // GET CHALLENGE answers 8 bytes
        AuthResponseLength,  // MUTUAL AUTHENTICATE answers E.ICC only
        AuthMac,             // M.ICC with its last byte changed
        RndIcc,              // the echoed RND.ICC changed (MAC still right)
        SnIcc,               // the echoed SN.ICC changed
        RndIfd,              // the echoed RND.IFD changed
        SnIfd,               // the echoed SN.IFD changed
        ResponseMac,         // 8E with its last byte changed
        ProcessingStatus,    // the trailer 62 83 while 99 holds the true word
        PaddingIndicator,    // 87 starting with 02 (MAC still right)
        Padding,             // data enciphered without 80 (MAC still right)
        ObjectOrder,         // 99 before 87 (MAC still right)
        ObjectCount,         // 8E alone
    };
    void SpoilNext(Spoil spoil);
    bool SessionOpen() const;
    // The session's keys and its counter as the card holds them.
    struct Session {
        Bytes encKey;
        Bytes macKey;
        Bytes ssc;
    };
    Session SessionState() const;
    // The commands received under secure messaging, unwrapped (CLA without
    // the secure-messaging bits, short form when it fits).
    std::vector<Bytes> PlainCommands() const;
    void ClearPlainCommands();

protected:
    Bytes Respond(const Bytes& command) override;
    void OnPower(unsigned char control) override;
    // A card of either protocol answers by the one it was connected with.
    void OnProtocol(unsigned int protocol) override;

private:
    struct Apdu;
    struct File;
    struct Pin {
        Bytes value;
        int maxTries = 3;
        int tries = 3;
        int resetBy = kNoPin;
        bool deactivated = false;
    };
    struct Key;
    struct DeviceAuth;

    Bytes RespondT0(const Bytes& command);
    Bytes RespondT1(const Bytes& command);
    Bytes Process(const Apdu& apdu);
    Bytes Dispatch(const Apdu& apdu);
    Bytes GetChallenge(const Apdu& apdu);
    Bytes AuthenticationEnvironment(const Apdu& apdu);
    Bytes MutualAuthenticate(const Apdu& apdu);
    Bytes Secured(const Apdu& apdu);
    Bytes WrapAnswer(const Bytes& answer);
    void EndSession();
    Bytes Select(const Apdu& apdu);
    Bytes ReadBinary(const Apdu& apdu);
    Bytes UpdateBinary(const Apdu& apdu);
    Bytes ReadRecord(const Apdu& apdu);
    Bytes UpdateRecord(const Apdu& apdu);
    Bytes AppendRecord(const Apdu& apdu);
    Bytes SearchRecord(const Apdu& apdu);
    Bytes CreateFile(const Apdu& apdu);
    Bytes DeleteFile(const Apdu& apdu);
    Bytes Verify(const Apdu& apdu);
    Bytes Change(const Apdu& apdu);
    Bytes ResetRetryCounter(const Apdu& apdu);
    Bytes TransportReset(const Apdu& apdu);
    Bytes PinTerminal(const Apdu& apdu);
    Bytes ManageEnvironment(const Apdu& apdu);
    Bytes PerformOperation(const Apdu& apdu);
    Bytes Sign(int keyReference, const Bytes& input);
    Bytes Decipher(const Bytes& field);
    Bytes Generate(const Apdu& apdu);
    Bytes Terminate(const Apdu& apdu);
    // The key model of IsoCardKeys.cpp.
    struct KeyChoice;
    bool KeyCommand(const Apdu& apdu, Bytes* answer);
    Bytes KeyEnvironment(const Apdu& apdu);
    Bytes KeyOperation(const Apdu& apdu, const Bytes& whole);
    Bytes GenerateInFiles(const Apdu& apdu);
    Bytes TerminateSlot(const Apdu& apdu, bool* handled);
    Bytes KeyRule(const KeyChoice& choice, const Apdu& apdu) const;
    bool Alive(const File* file) const;
    File* Child(const File* df, uint16_t id) const;
    File* FindAt(const std::vector<uint16_t>& path) const;
    bool PrivateKeyFile(const File& file) const;
    void ClearKeyEnvironment();
    void SetSlotState(unsigned char keyNumber, unsigned char state);

    // A wrong try on `pin`: 63Cx with the tries left.
    Bytes WrongTry(Pin& pin);

    File* Find(uint16_t id) const;
    // A new file `id` below `folder`; std::logic_error(`refusal`) where
    // `folder` is no DF or already holds a file `id`.
    File& NewFile(File* folder, uint16_t id, const char* refusal);
    void AddRecordFileTo(File* folder, uint16_t id, const std::vector<Bytes>& records, size_t maxRecords,
                         unsigned char sfi);
    File* CurrentEf(const Apdu& apdu, bool records);
    Bytes Fcp(const File& file) const;

    Protocol m_protocol;
    bool m_extended;
    std::unique_ptr<File> m_mf;
    File* m_currentDf;
    File* m_currentEf = nullptr;
    size_t m_freeSpace = 4096;
    bool m_reportFreeSpace = false;
    std::map<int, Pin> m_pins;
    std::set<int> m_verified;
    std::map<int, std::unique_ptr<Key>> m_keys;
    std::map<unsigned char, int> m_environment;  // template tag to key reference
    Bytes m_hash;
    Bytes m_chained;
    Bytes m_pending;                    // T=0: the answer that GET RESPONSE returns
    unsigned int m_pendingSw = 0x9000;  // and its status word
    std::deque<Bytes> m_terminal;
    ResetStyle m_resetStyle = ResetStyle::Iso;
    Bytes m_transportPin;
    struct PinPad;
    std::unique_ptr<PinPad> m_pinPad;
    std::unique_ptr<DeviceAuth> m_auth;
    std::vector<Bytes> m_plainCommands;
    bool m_securedCommand = false;  // the command in process came under secure messaging
    struct Mirror {
        unsigned char record;
        int reference;
    };
    std::map<uint16_t, Mirror> m_mirrors;
    std::map<std::pair<uint16_t, unsigned char>, int> m_ruleReadPins;
    std::map<unsigned char, KeySlot> m_slots;             // by key number
    std::map<unsigned char, unsigned char> m_slotStates;  // key number to life cycle
    std::set<unsigned char> m_exportKeys;
    std::map<unsigned char, std::unique_ptr<KeyChoice>> m_keyEnvironment;  // template tag to key
    Bytes m_hashAlgorithm;                                                 // MSE SET AA: 14 hh
    std::string m_lastGenerated;
    // The pull's countdown, its action and thread: set by the test's thread,
    // used by the thread that answers commands.
    std::mutex m_pullLock;
    size_t m_answersLeft = SIZE_MAX;
    std::function<void()> m_pull;
    std::thread m_puller;
};

}  // namespace tolvane_testing
