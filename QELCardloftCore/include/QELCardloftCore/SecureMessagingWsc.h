#pragma once
// The command layer for cards that work under secure messaging: it owns a
// device authenticator and, after a successful authentication, a
// secure-messaging provider through which every APDU of the layer's
// commands passes (wrapped on the way out, checked and unwrapped on the way
// back). The PIN-pad verification and reader-feature request go over the
// reader's control channel and are not wrapped.
//
// Any failure to wrap or unwrap ends the session and yields 0x8010006A; a
// transport error leaves it open. APDU contents never reach the log. Not
// synchronised: the reader/card pair's lock covers every call.
#include <cstdint>
#include <memory>

#include "QELCardloftCore/Authenticator.h"
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/SecureMessaging.h"
#include "QELCardloftCore/Wsc.h"

namespace Cardloft::Core {

// Names the authenticator class of a SecureMessagingWsc.
template <class A>
struct AuthenticatorFactory {
    using Type = A;
};

template <class Factory>
class SecureMessagingWsc : public Wsc {
public:
    using AuthenticatorType = typename Factory::Type;

    // The session is closed; the authenticator is bound to this layer.
    SecureMessagingWsc(std::unique_ptr<CardConnectionManager> manager, bool extendedApdu,
                       IWinSCard* scard = GetWinSCard());
    // Destroys the authenticator, then the provider.
    ~SecureMessagingWsc() override;

    // 0 with a session open (at once when one is open already); else the
    // authenticator's code, or 0x80100001 for any other failure.
    int32_t Authenticate();
    void CloseSecureMessagingSession();
    bool IsSecureMessagingSessionOpen() const { return m_provider != nullptr; }
    AuthenticatorType* GetAuthenticator() const { return m_authenticator.get(); }

    // Ends the session, then closes the connection.
    void Close() override;
    // With the secure-messaging flag set exactly while a session is open.
    int ReadBinaryFile(unsigned char* buffer, unsigned int& length) override;
    int UpdateBinary(unsigned int offset, const unsigned char* data, unsigned int length) override;
    // With a session open: SendApduCoreSecureMessaging; else plain.
    int SendApduCore(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                     unsigned int& responseLength, unsigned int expected) override;
    // Wraps, sends, unwraps. A transport error is returned as it is (the
    // caller's buffer untouched); 122 with the needed length when the plain
    // answer does not fit; 0x8010006A with the session ended when wrapping
    // or unwrapping fails.
    int SendApduCoreSecureMessaging(const unsigned char* command, unsigned int commandLength, unsigned char* response,
                                    unsigned int& responseLength, unsigned int expected);

private:
    std::unique_ptr<SecureMessagingProvider> m_provider;
    std::unique_ptr<AuthenticatorType> m_authenticator;
};

extern template class QELCARDLOFTCORE_EXPORT SecureMessagingWsc<AuthenticatorFactory<Starcos35eSignAuthenticator>>;
extern template class QELCARDLOFTCORE_EXPORT SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>;

}  // namespace Cardloft::Core
