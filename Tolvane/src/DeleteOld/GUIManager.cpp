// The deletion's windows, shown by the window module.
#include "GUI/Windows.h"
#include "Tolvane/DeleteOldCert.h"
#include "framework/Trace.h"

namespace QELDeleteOldCertLibNS {

GUIManager::~GUIManager() = default;

// DeleteCert::Delete opens the second window when this result is above zero.
short GUIManager::CreateAutoDeleteDialog(DeleteCert* ctx) {
    return TolvanePrivat::AutoDeleteWindow(ctx);
}

void GUIManager::CreateChooseCertDialog(DeleteCert* ctx) {
    TolvanePrivat::ChooseForDeletionWindow(ctx);
}

// Called for the legacy store by Key::Delete and Container::Delete, which leave the key in place
// when this returns false.
bool GUIManager::DeleteContainerMsgBoxOldCardloft(DeleteCert* ctx,
                                                  const qelstd::QELBasicString<wchar_t>& fullContainerName) {
    const auto trace = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    return TolvanePrivat::ConfirmLegacyContainerDeletion(ctx, fullContainerName);
}

}  // namespace QELDeleteOldCertLibNS
