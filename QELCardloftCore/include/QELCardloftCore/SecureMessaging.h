#pragma once
// Layer sm/ of the card core (QELCardloftCore/src/sm/): ciphers, MACs, secure messaging and device
// authentication; it uses the layers up to the core objects.
//
// Secure messaging of ISO/IEC 7816-4 (section 10): command data enciphered
// in data object 87 or 85 (or sent plain in 81 or B3), Le in 97, the
// processing status in 99 and a checksum in 8E over a send sequence counter
// and the protected objects. One provider holds the cipher, MAC and counter
// of one session; every ProtectCommand and every VerifyAndExtractResponse
// moves the counter on by one, also when it then fails. Responses are
// checked in a fixed order (structure, processing status, checksum) before
// anything is deciphered. Failures raise CardloftCoreException (106 for
// the secure-messaging errors, with an Error record in the core log); the
// caller ends the session on any of them. Not synchronised.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/Apdu.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/Cipher.h"
#include "QELCardloftCore/Mac.h"
#include "qelstd/QELVector.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT SecureMessagingProvider {
public:
    // 0 enciphers the command data (85/87); any other value only
    // authenticates it (81/B3).
    enum Mode : int32_t { Encrypted = 0, Plain = 1 };

    // Takes all three. A null cipher raises 100 "Encryption Key is not
    // set", a null MAC 100 "MAC key is not set". The cipher is switched to
    // no padding; the counter is extended on the left with zero bytes to at
    // least one cipher block.
    SecureMessagingProvider(std::unique_ptr<Cipher> cipher, std::unique_ptr<MAC> mac,
                            qelstd::QELArray<unsigned char> ssc);
    SecureMessagingProvider(const SecureMessagingProvider&) = delete;
    SecureMessagingProvider& operator=(const SecureMessagingProvider&) = delete;
    // Wipes the counter.
    ~SecureMessagingProvider();

    // The secured form of a plain command.
    qelstd::QELArray<unsigned char> ProtectCommand(const unsigned char* apdu, unsigned long len, Mode mode);
    // The plain response (data, SW1, SW2) of a secured one.
    qelstd::QELArray<unsigned char> VerifyAndExtractResponse(unsigned char* response, unsigned long len);

    const qelstd::QELArray<unsigned char>& GetSSC() const { return m_ssc; }

private:
    void IncrementSSC();
    qelstd::QELArray<unsigned char> BuildSecuredCommand(CommandAPDU& command, Mode mode) const;
    qelstd::QELArray<unsigned char> BuildFormattedEncryptedData(const CommandAPDU& command, Mode mode) const;
    qelstd::QELArray<unsigned char> ComputeMac(const CommandAPDU& command,
                                               const qelstd::QELArray<unsigned char>& dataObject,
                                               const qelstd::QELArray<unsigned char>& leObject) const;
    qelstd::QELArray<unsigned char> ComputeMac(ResponseAPDU& response) const;
    qelstd::QELArray<unsigned char> ExtractResponse(ResponseAPDU& response) const;
    qelstd::QELArray<unsigned char> ExtractResponseData(const TLVDataObject* dataObject) const;
    void CheckResponseDataObjects(const std::vector<TLVDataObject>& objects) const;
    void Pad(qelstd::QELArray<unsigned char>& data) const;

    qelstd::QELArray<unsigned char> m_ssc;
    std::unique_ptr<Cipher> m_cipher;
    std::unique_ptr<MAC> m_mac;
};

}  // namespace Cardloft::Core
