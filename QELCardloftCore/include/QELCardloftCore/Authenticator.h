#pragma once
// Device authentication of Starcos 3.5 eSign and 3.7 cards: host and card
// prove to each other that they hold the same AES-128 keys (a MAC key and an
// encryption key) and agree on fresh session keys and a send sequence
// counter for secure messaging (ISO/IEC 7816-4 MUTUAL AUTHENTICATE with key
// transport, the scheme of CEN/TS 15480 / EN 14890 "device authentication
// with key exchange").
//
// The keys and the host's serial number SN.IFD are settings, never built
// in: section DeviceAuth of the card core's ini files, keys SC35eSignMacKey,
// SC35eSignEncKey, SC37MacKey, SC37EncKey (32 hex digits each) and SnIfd
// (16 hex digits). Missing or malformed values make Authenticate fail with
// 0x80100001. Key material, the host's and card's key shares and the
// derived secrets are wiped when released; MACs are compared in constant
// time. Not synchronised: the reader/card pair's lock covers every call.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/Cipher.h"
#include "QELCardloftCore/Mac.h"
#include "qelstd/QELVector.h"

namespace Cardloft::Core {

class Wsc;

// A failure of device authentication with its result in the command
// layer's code space: a PC/SC code, or 22 for an unexpected status word.
class QELCARDLOFTCORE_EXPORT WscError : public std::runtime_error {
public:
    WscError(int code, const char* message);
    int GetCode() const { return m_code; }

private:
    int32_t m_code;
};

// What a successful authentication yields: AES-128-CBC with the session
// encryption key (no IV, no padding), CMAC with the session MAC key, and
// the 16-byte initial send sequence counter.
struct QELCARDLOFTCORE_EXPORT SecureMessagingKeys {
    std::unique_ptr<Cipher> cipher;
    std::unique_ptr<MAC> mac;
    qelstd::QELArray<unsigned char> ssc;
    SecureMessagingKeys() = default;
    SecureMessagingKeys(SecureMessagingKeys&&) noexcept = default;
    SecureMessagingKeys& operator=(SecureMessagingKeys&&) noexcept = default;
    // Wipes the counter (the cipher and MAC wipe their own keys).
    ~SecureMessagingKeys();
};

class QELCARDLOFTCORE_EXPORT Authenticator {
public:
    virtual ~Authenticator();
    // Throws WscError; failures of the cipher, MAC or hash objects pass as
    // CardloftCoreException.
    virtual SecureMessagingKeys Authenticate() = 0;
};

// The authentication keys, 16 bytes each (AES-128).
struct QELCARDLOFTCORE_EXPORT StarcosAuthenticatorParams {
    qelstd::QELArray<unsigned char> macKey;
    qelstd::QELArray<unsigned char> encKey;
};

class QELCARDLOFTCORE_EXPORT StarcosAuthenticator : public Authenticator {
public:
    // Takes both keys over; `wsc` must outlive the authenticator.
    StarcosAuthenticator(Wsc& wsc, StarcosAuthenticatorParams params);
    // Wipes the authentication keys.
    ~StarcosAuthenticator() override;
    StarcosAuthenticator(const StarcosAuthenticator&) = delete;
    StarcosAuthenticator& operator=(const StarcosAuthenticator&) = delete;

    // Reads SN.ICC first when it is not known yet; every call draws fresh
    // random values and yields new keys and counter.
    SecureMessagingKeys Authenticate() override;
    // SELECT MF, then READ BINARY of EF.SN.ICC (short identifier 2).
    void Read_EF_SN_ICC();
    // Read_EF_SN_ICC with its WscError turned into the result (0 on success).
    int32_t PreLoadCardNumber();
    // SN.ICC as the card gave it; empty until read.
    const std::vector<unsigned char>& GetSnIcc() const { return m_snIcc; }

private:
    qelstd::QELArray<unsigned char> m_macKey;
    qelstd::QELArray<unsigned char> m_encKey;
    std::vector<unsigned char> m_snIcc;
    Wsc& m_wsc;
};

class QELCARDLOFTCORE_EXPORT Starcos35eSignAuthenticator : public StarcosAuthenticator {
public:
    // With the keys of DeviceAuth:SC35eSignMacKey and SC35eSignEncKey.
    explicit Starcos35eSignAuthenticator(Wsc& wsc);
};

class QELCARDLOFTCORE_EXPORT Starcos37Authenticator : public StarcosAuthenticator {
public:
    // With the keys of DeviceAuth:SC37MacKey and SC37EncKey.
    explicit Starcos37Authenticator(Wsc& wsc);
};

}  // namespace Cardloft::Core
