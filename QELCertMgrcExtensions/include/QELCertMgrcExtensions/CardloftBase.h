#pragma once
// The bridge from the PKCS#11 access layer to the card-management product's
// module: the reader extension that fetches a slot's reader/card pair through
// the module's vendor function C_GetReaderCardPair, the one mapping of
// card-core results to the layer's exceptions, and the module extension that
// routes the card core's PIN-pad notices to the layer's PINPadDialog.
//
// The pair is built and owned by the module; this library calls it with its
// own card-core code, which shares the pair's layout with the module.
#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc::Extensions::Starcos {

// The module's C_GetReaderCardPair: stores the slot's pair, with one lock
// level taken for the caller, and returns CKR_OK.
using CK_C_GetReaderCardPair = CK_RV (*)(CK_SLOT_ID slotID, Cardloft::Core::ReaderCardPair** pair);

// Built through Factory<Reader>::ConstructExtension<CardloftBase>() by the
// extensions that need the pair; the framework gives null for a reader of any
// other module.
class QELCERTMGRCEXTENSIONS_EXPORT CardloftBase : public Extension<Reader> {
public:
    // Exceptions::InvalidArgument "reader" unless the reader's module reports
    // exactly (letter case included) manufacturer "Q. EL" and library
    // description "QEL Cardloft PKCS#11 Library"; Exceptions::FuncLoadFailed
    // (the loader's error number, function "C_GetReaderCardPair") when the
    // module does not export the vendor function.
    explicit CardloftBase(Reader* reader);
    ~CardloftBase() override;

    // The slot's pair, locked for the holder, which also holds the module's
    // call lock (PKCS11Module::LockCalls) until it unlocks the pair. A thread
    // with a pair calls the module (searches, the module's own functions),
    // and the module locks the pair inside its functions: taking the
    // module's lock first, always, keeps the two locks from waiting on each
    // other, and keeps calls of other threads out while the card core works
    // on the card the module serves. A return value that the
    // layer's table knows throws its exception (user type 1); any other
    // value throws Exceptions::InternalError naming it ("C_GetReaderCardPair
    // returned CKR_...", CryptokiUtils::UnhandledReturnValueMessage) with the
    // value as number; CKR_OK without a pair the same with number 0.
    LockedReaderCardPair GetReaderCardPair() const;

    // 0 for result 0; every other card-core result throws the layer's
    // exception for it. `authId` selects the PIN kind of NotAuthorized (1
    // for the PUK, 2 for a further PIN, 0 for the user PIN); results without
    // a mapping of their own throw Exceptions::LibraryError (library
    // "CardloftCore", function `operation`, the result in decimal).
    static int CheckCardloftErr(int result, const qelstd::QELBasicString<wchar_t>& operation,
                                Cardloft::Core::CardAuthId authId);
    // The same for an operation name given as a literal: the name becomes a
    // string only when a failure is reported, so the success path of every
    // card call stays free of allocations.
    static int CheckCardloftErr(int result, const wchar_t* operation, Cardloft::Core::CardAuthId authId) {
        return result == 0 ? 0 : CheckCardloftErr(result, qelstd::QELBasicString<wchar_t>(operation), authId);
    }

private:
    CK_C_GetReaderCardPair m_getReaderCardPair = nullptr;
};

// The module extension of this library's card-product extensions: besides
// handing the module the notice adapter, it installs the adapter as the
// process-wide notice of this library's own card core (SPEDlg), so that
// secure PIN entry through either core shows the layer's PINPadDialog.
class QELCERTMGRCEXTENSIONS_EXPORT CardloftModuleCore : public CardloftModule {
public:
    explicit CardloftModuleCore(PKCS11Module* module);
    ~CardloftModuleCore() override;

    // The base's SetCorePINPadDialog, then SPEDlg::SetImpl with the adapter
    // (null for a null dialog, which restores the core's do-nothing notice).
    // The dialog must stay alive while installed.
    void SetCorePINPadDialog(PINPadDialog* dialog) override;
};

}  // namespace QELCertMgrc::Extensions::Starcos
