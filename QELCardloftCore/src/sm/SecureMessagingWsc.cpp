/*
 * Sends card commands through an optional secure-messaging session layered over the plain Wsc
 * transport. Authenticate asks the authenticator for the cipher, MAC and send-sequence-counter
 * objects and moves them into m_provider. That pointer is the whole session state: while it is
 * set, SendApduCore wraps each command and unwraps each answer, and while it is null the command
 * goes to Wsc unchanged. Closing the session, or an exception during a secured exchange, resets
 * it, after which Authenticate can build a new one.
 */
#include "QELCardloftCore/SecureMessagingWsc.h"

#include <openssl/crypto.h>

#include <cstring>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/WinSCard.h"

namespace Cardloft::Core {
namespace {

// A secured answer, status word included, fits into this buffer.
constexpr unsigned int kSecuredAnswerBuffer = 600;
constexpr int kBufferTooSmall = 122;

}  // namespace

template <class Factory>
SecureMessagingWsc<Factory>::SecureMessagingWsc(std::unique_ptr<CardConnectionManager> manager, bool extendedApdu,
                                                IWinSCard* scard)
    : Wsc(std::move(manager), extendedApdu, scard), m_authenticator(std::make_unique<AuthenticatorType>(*this)) {}

template <class Factory>
SecureMessagingWsc<Factory>::~SecureMessagingWsc() {
    // The authenticator was built on *this, so it is released here, while the Wsc base is still
    // whole.
    m_authenticator.reset();
    m_provider.reset();
}

template <class Factory>
int32_t SecureMessagingWsc<Factory>::Authenticate() {
    // An open session is kept: a second call returns 0 without running the authentication again.
    if (m_provider)
        return 0;
    try {
        // m_provider is still null at this point, so a command that passes through SendApduCore
        // during the authentication takes the plain path.
        SecureMessagingKeys keys = m_authenticator->Authenticate();
        m_provider =
            std::make_unique<SecureMessagingProvider>(std::move(keys.cipher), std::move(keys.mac), std::move(keys.ssc));
        return 0;
    } catch (const WscError& error) {
        // A WscError carries its own result code, which reaches the caller as it is; the handlers
        // below log and end in InternalError.
        return error.GetCode();
    } catch (const CardloftCoreException& error) {
        GetCoreLog()->Error(
            "SecureMessagingWsc::Authenticate() : CardloftCoreException caught (Error number: %d, Error "
            "description: %ls, Error message: %ls)",
            error.GetErrorNumber(), error.GetErrorDescription().c_str(), error.GetErrorMessage().c_str());
    } catch (...) {
        GetCoreLog()->Error("SecureMessagingWsc::Authenticate() : Unknown exception occured.");
    }
    return Pcsc::InternalError;
}

template <class Factory>
void SecureMessagingWsc<Factory>::CloseSecureMessagingSession() {
    m_provider.reset();
}

template <class Factory>
void SecureMessagingWsc<Factory>::Close() {
    // The session goes first, so its key objects are gone before the base class closes.
    CloseSecureMessagingSession();
    Wsc::Close();
}

template <class Factory>
int SecureMessagingWsc<Factory>::ReadBinaryFile(unsigned char* buffer, unsigned int& length) {
    return Wsc::ReadBinaryFile(buffer, length, IsSecureMessagingSessionOpen());
}

template <class Factory>
int SecureMessagingWsc<Factory>::UpdateBinary(unsigned int offset, const unsigned char* data, unsigned int length) {
    return Wsc::UpdateBinary(offset, data, length, IsSecureMessagingSessionOpen());
}

template <class Factory>
int SecureMessagingWsc<Factory>::SendApduCore(const unsigned char* command, unsigned int commandLength,
                                              unsigned char* response, unsigned int& responseLength,
                                              unsigned int expected) {
    // The one place where a command is routed: the base class's file methods need no
    // secure-messaging code of their own if their commands arrive here.
    if (m_provider)
        return SendApduCoreSecureMessaging(command, commandLength, response, responseLength, expected);
    return Wsc::SendApduCore(command, commandLength, response, responseLength, expected);
}

template <class Factory>
int SecureMessagingWsc<Factory>::SendApduCoreSecureMessaging(const unsigned char* command, unsigned int commandLength,
                                                             unsigned char* response, unsigned int& responseLength,
                                                             unsigned int expected) {
    unsigned char answer[kSecuredAnswerBuffer];
    // Declared outside the try block, so the wipe runs on each way out, be it an early return, the
    // normal end or the path after a caught exception.
    struct WipeOnExit {
        unsigned char* bytes;
        ~WipeOnExit() { OPENSSL_cleanse(bytes, kSecuredAnswerBuffer); }
    } wipeAnswer{answer};
    try {
        if (!m_provider)
            CardloftCoreException::Throw(CardloftCoreException::InvalidState, L"No secure-messaging session");
        qelstd::QELArray<unsigned char> secured =
            m_provider->ProtectCommand(command, commandLength, SecureMessagingProvider::Encrypted);
        // Goes in as the buffer's capacity, 600, and is then read as the number of bytes received.
        unsigned int answerLength = sizeof answer;
        const int rc = Wsc::SendApduCore(secured.GetData(), static_cast<unsigned int>(secured.GetSize()), answer,
                                         answerLength, expected);
        if (rc != 0)
            return rc;
        qelstd::QELArray<unsigned char> plain = m_provider->VerifyAndExtractResponse(answer, answerLength);
        const unsigned int plainLength = static_cast<unsigned int>(plain.GetSize());
        int result = 0;
        // With 300 plain bytes and room for 256, nothing is copied, the result is 122 and
        // responseLength becomes 300, so the caller learns the size it needs. Exactly 256 bytes
        // still fit.
        if (plainLength > responseLength)
            result = kBufferTooSmall;
        else if (plainLength > 0)
            std::memcpy(response, plain.GetData(), plainLength);
        responseLength = plainLength;
        if (plainLength > 0)
            OPENSSL_cleanse(plain.GetData(), plainLength);
        return result;
    } catch (const CardloftCoreException& error) {
        GetCoreLog()->Error(
            "SecureMessagingWsc::SendApduCoreSecureMessaging() : CardloftCoreException caught (Error number: %d, "
            "Error description: %ls, Error message: %ls)",
            error.GetErrorNumber(), error.GetErrorDescription().c_str(), error.GetErrorMessage().c_str());
    } catch (...) {
        GetCoreLog()->Error("SecureMessagingWsc::SendApduCoreSecureMessaging() : Unknown exception occured.");
    }
    // Reached only after an exception. Dropping the provider makes the next Authenticate negotiate
    // afresh instead of returning early on the old session.
    CloseSecureMessagingSession();
    return Pcsc::SecurityViolation;
}

// The member functions are defined in this source file, so an authenticator type used elsewhere
// needs its own instantiation here, or linking fails.
template class SecureMessagingWsc<AuthenticatorFactory<Starcos35eSignAuthenticator>>;
template class SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>;

}  // namespace Cardloft::Core
