#pragma once
// What a request tells when the card it worked with went away: whether the
// smart-card service (PC/SC) is still there to reach any card at all.

namespace TolvanePrivat {

// Whether the PC/SC service answers: a context can be established.
bool SmartCardServiceAvailable();

// Inside a catch block. An exception that tells of a card or of a module
// session that went away (a card error for a missing, removed or failing
// device, or a closed or unknown session; the crypto library's missing
// card) while the smart-card service does not answer becomes a
// QELCertMgrc::Exceptions::CardError with CKR_DEVICE_ERROR and the message
// "The smart card service is not available", logged; any other exception
// (an operation refused because no session is open among them: the
// failure that closed it is the one to name) is thrown on as it is.
[[noreturn]] void RethrowNamingCardService();

}  // namespace TolvanePrivat
