#include "QELCardloftCoreSPEDlg/SPEDlg.h"
#include "QELCertMgrcExtensions/CardloftBase.h"

namespace QELCertMgrc::Extensions::Starcos {

CardloftModuleCore::CardloftModuleCore(PKCS11Module* module) : CardloftModule(module) {}

CardloftModuleCore::~CardloftModuleCore() {
    // The core's notice must not keep pointing at the adapter that goes with
    // this object.
    if (Cardloft::Core::SPEDlg::m_impl == &GetAdapter())
        Cardloft::Core::SPEDlg::SetImpl(nullptr);
}

void CardloftModuleCore::SetCorePINPadDialog(PINPadDialog* dialog) {
    CardloftModule::SetCorePINPadDialog(dialog);
    Cardloft::Core::SPEDlg::SetImpl(dialog ? &GetAdapter() : nullptr);
}

}  // namespace QELCertMgrc::Extensions::Starcos
