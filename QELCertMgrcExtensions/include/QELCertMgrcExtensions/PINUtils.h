#pragma once
// PIN management and reader information for the readers of the
// card-management product's module: the PIN operations on a locked
// reader/card pair, the reader extensions that the access layer asks for
// (Extensions::PINUtils, Extensions::ReaderInfo), and the variant for
// Ingenico terminals, whose keypad collects every PIN.
#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc::Extensions::Starcos {

// The PIN operations on a pair, each taking over one lock level of it: open
// the card, send the PINs as UTF-8 bytes (an empty PIN as null with length
// 0, for the keypad), map the card core's result with
// CardloftBase::CheckCardloftErr, then wipe the bytes, close the card and
// unlock, on every path. A card that does not open gives
// Exceptions::LibraryError.
class QELCERTMGRCEXTENSIONS_EXPORT CardloftPINUtils {
public:
    using PinType = Extensions::PINUtils::PinType;
    using WString = qelstd::QELBasicString<wchar_t>;

    // ReaderCardPair::InitAuthCode for `type`; failures as for the user PIN.
    static void InitPIN(LockedReaderCardPair&& pair, PinType type, const WString& pin);
    // ReaderCardPair::ChangeAuthCode; failures as for `type`.
    static void ChangePIN(LockedReaderCardPair&& pair, PinType type, const WString& oldPin, const WString& newPin);
    // ReaderCardPair::UnblockAuthCode with the card's own check of the new
    // PIN; failures as for the PUK.
    static void UnblockPIN(LockedReaderCardPair&& pair, PinType type, const WString& puk, const WString& newPin);
};

// The PIN utilities of every reader of the product's module.
class QELCERTMGRCEXTENSIONS_EXPORT PINUtils : public Extensions::PINUtils {
public:
    // Exceptions::InvalidArgument "reader" for a reader without CardloftBase.
    explicit PINUtils(Reader* reader);
    ~PINUtils() override;

    // Fetch the reader's pair and run the CardloftPINUtils operation.
    void InitPIN(PinType type, const qelstd::QELBasicString<wchar_t>& pin) override;
    void ChangePIN(PinType type, const qelstd::QELBasicString<wchar_t>& oldPin,
                   const qelstd::QELBasicString<wchar_t>& newPin) override;
    void UnblockPIN(PinType type, const qelstd::QELBasicString<wchar_t>& puk,
                    const qelstd::QELBasicString<wchar_t>& newPin) override;
    // True only for operation 0 with the flag set: the access layer's
    // operations are numbered from 1, so this answers false to all of them.
    bool IsOperationUsingPINPad(OperationType operation, PinType type, bool flag) override;
    // Only the user PIN expires: when the card's first PIN-policy record
    // asks for expiry (flags bit 0x02), after its number of days since the
    // last change. A last change in the future is not expired. A last-change
    // time that cannot be read gives Exceptions::InternalError. The pair is
    // unlocked on every path.
    bool IsPINExpired(PinType type) override;
    // False on a Starcos 3.7 card, where the PUK alone unblocks.
    bool UnblockSupportsNewPin() override;
};

// The PIN utilities of an Ingenico terminal (reader types 6 and 7): the
// terminal collects the PINs, so the operations send empty ones through the
// reader's PINUtils.
class QELCERTMGRCEXTENSIONS_EXPORT IngenicoReader : public PINUtils {
public:
    // Exceptions::InvalidArgument "reader" for a reader without CardloftBase
    // or of another type; the pair is unlocked either way.
    explicit IngenicoReader(Reader* reader);
    ~IngenicoReader() override;

    void InitPIN(PinType type, const qelstd::QELBasicString<wchar_t>& pin) override;
    void ChangePIN(PinType type, const qelstd::QELBasicString<wchar_t>& oldPin,
                   const qelstd::QELBasicString<wchar_t>& newPin) override;
    void UnblockPIN(PinType type, const qelstd::QELBasicString<wchar_t>& puk,
                    const qelstd::QELBasicString<wchar_t>& newPin) override;
    // IsCommandHWSupported for operations other than 0, else the flag.
    bool IsOperationUsingPINPad(OperationType operation, PinType type, bool flag) override;
    bool UnblockSupportsNewPin() override;

    // Whether the terminal carries out the operation for the PIN
    // (ReaderCardPair::IsCommandHWSupported).
    bool IsCommandHWSupported(PinType type, OperationType operation);

private:
    // The reader's plain PINUtils, cached or constructed.
    PINUtils& Plain();
};

// Whether the reader is an operator reader, as the pair said when this was
// built.
class QELCERTMGRCEXTENSIONS_EXPORT ReaderInfo : public Extensions::ReaderInfo {
public:
    // Exceptions::InvalidArgument "reader" for a reader without CardloftBase.
    explicit ReaderInfo(Reader* reader);
    ~ReaderInfo() override;

    bool IsOperatorReader() override;

private:
    bool m_operatorReader = false;
};

}  // namespace QELCertMgrc::Extensions::Starcos
