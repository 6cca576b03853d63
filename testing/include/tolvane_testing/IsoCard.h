#pragma once
// A software card that follows ISO/IEC 7816-4 and 7816-8 itself, written
// without any card-core code: a file system (MF 3F00, DFs by identifier
// and name, transparent and linear record files, short identifiers), PINs
// with retry counters, security environments and RSA keys held in OpenSSL,
// the T=0 transport rules (61xx, 6Cxx, 6700) or T=1 with or without
// extended lengths, and an Ingenico terminal script for CLA 80 commands.
// Rules added with Answer win over the card's own processing.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tolvane_testing/PcscRig.h"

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

    // Files under the DF `parent` (identifiers are unique on this card).
    void AddDf(uint16_t parent, uint16_t id, const Bytes& name);
    void AddTransparent(uint16_t parent, uint16_t id, const Bytes& content, int readPin = kNoPin,
                        unsigned char sfi = 0);
    void AddRecordFile(uint16_t parent, uint16_t id, const std::vector<Bytes>& records, size_t maxRecords,
                       unsigned char sfi = 0);
    // DELETE FILE of it answers 6982.
    void Protect(uint16_t id);
    // Bytes that CREATE FILE and APPEND RECORD may still use (6A84 beyond).
    void SetFreeSpace(size_t bytes);
    Bytes Content(uint16_t id) const;
    std::vector<Bytes> Records(uint16_t id) const;
    bool Exists(uint16_t id) const;
    bool Active(uint16_t id) const;

    // A PIN with its retry counter; `resetBy` names the PUK that RESET
    // RETRY COUNTER takes for it (kNoPin: none).
    void AddPin(int reference, const Bytes& value, int maxTries, int resetBy = kNoPin);
    void Deactivate(int reference);
    int TriesLeft(int reference) const;
    bool Verified(int reference) const;
    Bytes PinValue(int reference) const;

    // An RSA key of `bits` usable after `pin` was verified.
    void AddRsaKey(int reference, int bits, int pin);
    bool HasKey(int reference) const;
    // The public key as PEM (for openssl pkeyutl).
    std::string PublicKeyPem(int reference) const;

    // CLA 80 commands get these answers in turn; the last one repeats.
    void ScriptTerminal(const std::vector<Bytes>& answers);

protected:
    Bytes Respond(const Bytes& command) override;
    void OnPower(unsigned char control) override;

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

    Bytes RespondT0(const Bytes& command);
    Bytes RespondT1(const Bytes& command);
    Bytes Process(const Apdu& apdu);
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
    Bytes ManageEnvironment(const Apdu& apdu);
    Bytes PerformOperation(const Apdu& apdu);
    Bytes Sign(int keyReference, const Bytes& input);
    Bytes Decipher(const Bytes& field);
    Bytes Generate(const Apdu& apdu);
    Bytes Terminate(const Apdu& apdu);
    // A wrong try on `pin`: 63Cx with the tries left.
    Bytes WrongTry(Pin& pin);

    File* Find(uint16_t id) const;
    File* CurrentEf(const Apdu& apdu, bool records);
    Bytes Fcp(const File& file) const;

    Protocol m_protocol;
    bool m_extended;
    std::unique_ptr<File> m_mf;
    File* m_currentDf;
    File* m_currentEf = nullptr;
    size_t m_freeSpace = 4096;
    std::map<int, Pin> m_pins;
    std::set<int> m_verified;
    std::map<int, std::unique_ptr<Key>> m_keys;
    std::map<unsigned char, int> m_environment;  // template tag to key reference
    Bytes m_hash;
    Bytes m_chained;
    Bytes m_pending;  // T=0: the answer that GET RESPONSE returns
    std::deque<Bytes> m_terminal;
};

}  // namespace tolvane_testing
