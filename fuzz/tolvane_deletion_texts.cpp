// requires: TolvaneLib
// The old-certificate deletion's texts as its windows ask for them: the
// controller's dictionary replaced by arbitrary text (the delivered file is
// loaded once from beside the library), then the user profile, language code
// and operation from the first byte, and every key of the two windows looked
// up through the controller. A load fails only with TolvaneException 101 or
// 102, a lookup only with 101, an unusable language code only with 102;
// nothing else leaves, and the operation text is the text of its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/TolvaneException.h"

namespace {

const char* const kKeys[] = {"Caption",
                             "MainMsg",
                             "Gen",
                             "Imp",
                             "AutoDelMsgLoad",
                             "AutoDelMsgRem",
                             "NotRemoved",
                             "AutoDelResultSuc",
                             "AutoDelResultFail",
                             "ContainerName",
                             "Cert",
                             "SerialNum",
                             "CertValidation",
                             "BtnCancel",
                             "KeepKeys",
                             "NothingDelete",
                             "SuccessDelete",
                             "SomeDelete",
                             "ExpiredCert",
                             "Key",
                             "Container",
                             "DeleteContainerMsgBoxOldCL"};

bool Allowed(const TolvaneLib::TolvaneException& e, int a, int b) {
    return e.GetErrorNumber() == a || e.GetErrorNumber() == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using QELDeleteOldCertLibNS::DeleteCert;
    using TolvaneLib::TolvaneException;
    static std::unique_ptr<DeleteCert> ctx = [] {
        try {
            return std::make_unique<DeleteCert>();
        } catch (const TolvaneException&) {
            // The delivered texts must lie beside the binary.
            std::abort();
        }
    }();
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    try {
        ctx->m_translations.LoadDict(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const TolvaneException& e) {
        if (!Allowed(e, 101, 102))
            std::abort();
    }
    ctx->SetUserProfile(selector & 3u);
    ctx->SetOperationFlag((selector & 4u) ? QELDeleteOldCertLibNS::BeforeGeneration
                                          : QELDeleteOldCertLibNS::BeforeImport);
    try {
        ctx->SetLang((selector >> 3) & 3);
    } catch (const TolvaneException& e) {
        if (!Allowed(e, 102, 102) || ((selector >> 3) & 3) != 3)
            std::abort();
    }
    for (const char* key : kKeys) {
        try {
            ctx->Translate(key);
            ctx->TranslateW(key);
        } catch (const TolvaneException& e) {
            if (!Allowed(e, 101, 101))
                std::abort();
        }
    }
    try {
        const bool generation = (selector & 4u) != 0;
        if (ctx->GetOperation() != ctx->Translate(generation ? "Gen" : "Imp"))
            std::abort();
    } catch (const TolvaneException& e) {
        if (!Allowed(e, 101, 101))
            std::abort();
    }
    return 0;
}
