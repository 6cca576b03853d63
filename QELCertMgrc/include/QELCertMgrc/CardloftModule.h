#pragma once
// The card-management product's own PKCS#11 module: the module extension
// that recognises it and calls its vendor functions (extended slot list,
// PIN-pad login, installation of the PIN-pad notice), and the adapter that
// turns the module's notice requests into calls of the layer's PINPadDialog.
#include <functional>
#include <vector>

#include "QELCertMgrc/CardloftCoreSPEDlg.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELException.h"

namespace QELCertMgrc::Extensions::Starcos {

// The notice action of the card core to the layer's dialog type and PIN type.
QELCERTMGRC_EXPORT DialogType::Type DlgActionToDialogType(Cardloft::Core::tSPEDlgAction action);
QELCERTMGRC_EXPORT PinType::Type DlgActionToPinType(Cardloft::Core::tSPEDlgAction action);

// The object handed to the module: Create shows the installed dialog for the
// action, Destroy hides it. Without a dialog both do nothing.
class QELCERTMGRC_EXPORT SPEDlgAdapter : public Cardloft::Core::SPEDlgImpl {
public:
    SPEDlgAdapter() = default;
    void Create(Cardloft::Core::tSPEDlgAction action, unsigned short code, void* context) override;
    void Destroy() override;
    ~SPEDlgAdapter() override;

    PINPadDialog* GetDialog() const { return m_dialog; }
    void SetDialog(PINPadDialog* dialog) { m_dialog = dialog; }

private:
    PINPadDialog* m_dialog = nullptr;  // not owned
};

// Built through the extension framework only for the card-management
// product's module (PKCS11Module::IsCardloft) that exports C_GetSlotListEx
// and C_PINPadPseudoLogin; C_SetCorePINPadDialog is optional. For any other
// module the lookup yields null and the layer follows plain PKCS#11. The
// vendor functions' return values are not checked here: callers apply the
// call-site rule.
class QELCERTMGRC_EXPORT CardloftModule : public Extension<PKCS11Module> {
public:
    // A vendor function that the module does not export (number 100,
    // message "missing function " and the member's name).
    class QELCERTMGRC_EXPORT VersionMismatchException : public qelstd::QELException {
    public:
        explicit VersionMismatchException(const qelstd::QELBasicString<wchar_t>& memberName);
        VersionMismatchException(const VersionMismatchException& other);
        VersionMismatchException& operator=(const VersionMismatchException& other);
        ~VersionMismatchException() override;

        qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
        qelstd::QELException* Clone() const override;
        [[noreturn]] void ReThrow() const override;
    };

    using SubstitutionFunc = std::function<CardloftModule*(PKCS11Module*)>;

    // InvalidArgument "module" for a module that is not the product's,
    // FuncLoadFailed for a missing required vendor function.
    explicit CardloftModule(PKCS11Module* module);
    // Takes the adapter back from the module when it is still the one
    // installed there: the library may stay loaded for another user of the
    // same module file.
    ~CardloftModule() override;

    unsigned long C_GetSlotListEx(unsigned char tokenPresent, unsigned long* slotList, unsigned long* count,
                                  unsigned char flag);
    unsigned long C_PINPadPseudoLogin(unsigned long session);
    unsigned long C_SetCorePINPadDialog(void* implementation);

    // True while a PIN-pad dialog is installed (whether or not the module
    // exports C_SetCorePINPadDialog).
    virtual bool IsSetCorePINPadDialog() const;
    // Stores the dialog in the adapter and hands the module the adapter (or
    // null for a null dialog); a module without C_SetCorePINPadDialog is
    // skipped silently. The caller keeps the dialog alive while installed.
    virtual void SetCorePINPadDialog(PINPadDialog* dialog);

    static void RegisterSubtypeSubstitutionFunc(SubstitutionFunc function);
    static const std::vector<SubstitutionFunc>& RegisteredSubtypeSubstitutionFuncs();

protected:
    // The adapter handed to the module (a derived bridge also hands it to
    // its own card core).
    SPEDlgAdapter& GetAdapter() { return m_adapter; }

private:
    SPEDlgAdapter m_adapter;
    Vendor::CK_C_GetSlotListEx m_fnGetSlotListExPtr = nullptr;
    Vendor::CK_C_PINPadPseudoLogin m_fnPINPadPseudoLoginPtr = nullptr;
    Vendor::CK_C_SetCorePINPadDialog m_fnSetCorePINPadDialog = nullptr;
};

}  // namespace QELCertMgrc::Extensions::Starcos

namespace QELCertMgrc::Extensions {
// The plain module bridge is built when no registered function takes the
// module.
template <>
struct ConstructWhenUnclaimed<Starcos::CardloftModule> : std::true_type {};
}  // namespace QELCertMgrc::Extensions
