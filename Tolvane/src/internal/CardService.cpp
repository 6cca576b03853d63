#include "internal/CardService.h"

#include "QELCertMgrc/Cryptoki.h"

#include "QELCardloftCore/WinSCard.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCrypt2/CryptException.h"
#include "QELLogging/Log.h"

namespace TolvanePrivat {

namespace {

namespace Pcsc = Cardloft::Core::Pcsc;

const wchar_t kServiceGone[] = L"The smart card service is not available";

constexpr int kCardNotInserted = 127;  // the crypto library's missing card

// Whether the exception being handled tells of a card or session that is
// gone, whatever the reason. The library's own 205 (no card bound, no key)
// is not one: a token pulled from a software module gives it as well.
bool CardGone() {
    try {
        throw;
    } catch (const QELCertMgrc::Exceptions::CardError& e) {
        switch (e.GetReturnValue()) {
        case CKR_DEVICE_ERROR:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_SESSION_CLOSED:
        case CKR_SESSION_HANDLE_INVALID:
            return true;
        default:
            return false;
        }
    } catch (const QELCrypt2Lib::CryptException& e) {
        return e.GetErrorNumber() == kCardNotInserted;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool SmartCardServiceAvailable() {
    Cardloft::Core::IWinSCard* scard = Cardloft::Core::GetWinSCard();
    int context = 0;
    const int rv = scard->SCardEstablishContext(Pcsc::ScopeUser, nullptr, nullptr, &context);
    if (rv == Pcsc::Success) {
        scard->SCardReleaseContext(context);
        return true;
    }
    return rv != Pcsc::NoService && rv != Pcsc::ServiceStopped;
}

void RethrowNamingCardService() {
    if (!CardGone() || SmartCardServiceAvailable())
        throw;
    Log::Error() << kServiceGone;
    throw QELCertMgrc::Exceptions::CardError(CKR_DEVICE_ERROR, kServiceGone);
}

}  // namespace TolvanePrivat
