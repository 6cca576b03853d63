/*
 * Holds one request builder and one global logger for the whole process and puts plain functions
 * in front of them. Content gathers in the builder over separate calls until CreatePkcs10 consumes
 * it, so the calls for one request must not mix with those for another. Installing the logging
 * replaces both the global logger and the builder's own, whereas removing it releases only the
 * global one. Key generation stands apart and touches neither.
 */
#include "QELCertificateRequest/QELCertificateRequest.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "QELCertificateRequest/Utils.h"
#include "QELLogging/QEL_LogHelper.h"
#include "qel_openssl/qel_owners.hpp"
#include "Version.h"

// The library's global logger: silent until the host installs its logging.
std::unique_ptr<QELCertificateRequestPrivat::QEL_LogHelper> QELCertificateRequestPrivat_g_Log(
    new QELCertificateRequestPrivat::QEL_LogHelper(nullptr));

namespace {
// Defined after the global logger, so constructed after it.
qelCertReqPKCS10::Pkcs10 g_pkcs10Instance;
}  // namespace

// Gets C linkage from its declaration in the header, as do the next two functions and GetEVP_PKEY.
int QELCertificateRequest_InitializeLogging(const QEL_LogInterface* table) {
    using QELCertificateRequestPrivat::QEL_LogHelper;
    // The table and the root name are set before the new helper is created, so that it is
    // constructed with the host's settings already in place.
    QEL_LogHelper::InitInterface(table);
    QEL_LogHelper::InitRootName(L"QELCertificateRequest");
    // The new logger is complete before the old one is given up; if creating it throws, the global
    // pointer still holds the previous logger.
    std::unique_ptr<QEL_LogHelper> fresh(new QEL_LogHelper(L"QELCertificateRequest_FLOG"));
    QELCertificateRequestPrivat_g_Log = std::move(fresh);
    g_pkcs10Instance.InitializeLogger();
    qelstd::QELBasicString<wchar_t> version;
    QELCertificateRequest_GetVersionString(version);
    if (!version.empty())
        QELCertificateRequestPrivat_g_Log->Debug(version.c_str());
    return 1;
}

int QELCertificateRequest_UnInitializeLogging() {
    // Leaves the global pointer null until QELCertificateRequest_InitializeLogging fills it again,
    // so code using the logger must not run in between.
    QELCertificateRequestPrivat_g_Log.reset();
    return 1;
}

int QELCertificateRequest_GetVersionString(qelstd::QELBasicString<wchar_t>& text) {
    using qelCertReqPKCS10::Utils;
    // Pairs of label and value in output order; the loop below counts to 5, so a new line needs
    // both numbers changed.
    const char* lines[5][2] = {
        {"Product: ", QELCERTREQ_PRODUCT},       {"Version: ", QELCERTREQ_VERSION},
        {"Revision: ", QELCERTREQ_REVISION},     {"Build date: ", QELCERTREQ_BUILD_DATE},
        {"Build time: ", QELCERTREQ_BUILD_TIME},
    };
    for (int i = 0; i < 5; ++i) {
        // The line feed goes before every line but the first, so the text does not end with one.
        // Text already in the caller's string stays in front, directly followed by "Product: ".
        if (i)
            text += L"\n";
        text += Utils::MultiByte2WideChar(lines[i][0], 0, "UTF-8");
        text += Utils::MultiByte2WideChar(lines[i][1], 0, "UTF-8");
    }
    return text.empty() ? 0 : 1;
}

bool GetEVP_PKEY(EVP_PKEY** key) {
    if (!key)
        return false;
    *key = nullptr;
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* made = nullptr;
    // Each step runs only if the one before succeeded, starting with the context itself. The
    // results are compared with 0 because these OpenSSL calls report some failures as negative
    // numbers, which would count as true.
    bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) > 0 &&
              EVP_PKEY_keygen(ctx.get(), &made) > 0;
    // Takes over the key before the result is looked at, so it is released on every path that does
    // not hand it out.
    qelssl::Owner<EVP_PKEY> generated(made);
    // Ownership passes to the caller, who has to free the key; on failure *key stays null.
    if (ok)
        *key = generated.release();
    return ok;
}

// This function and those below are declared outside the extern "C" block, so their exported names
// include the parameter types: changing a parameter changes the symbol that hosts link to.
void ClearPkcs10() {
    g_pkcs10Instance.Clear();
}

int AddSubjectAttributePkcs10(const char* object, const char* value, int type) {
    return g_pkcs10Instance.AddSubjectAttribute(object, value, type);
}

int RemoveSubjectAttributePkcs10(const char* object) {
    return g_pkcs10Instance.RemoveSubjectAttribute(object);
}

int AddSubjectAlternativeNamePkcs10(int type, const char* value, bool critical) {
    return g_pkcs10Instance.AddSubjectAlternativeName(type, value, critical);
}

int AddSubjectAlternativeName_DirectoryNamePkcs10(const char* object, const char* value, int type, bool critical) {
    return g_pkcs10Instance.AddSubjectAlternativeName_DirectoryName(object, value, type, critical);
}

// Reaches only the overload taking text; the one taking DER has no flat counterpart here.
int AddSubjectAlternativeName_OtherNamePkcs10(const char* typeId, const char* value, int type, bool critical) {
    return g_pkcs10Instance.AddSubjectAlternativeName_OtherName(typeId, value, type, critical);
}

void ClearBasicConstraintsPkcs10() {
    g_pkcs10Instance.ClearBasicConstraints();
}

int SetBasicConstraintsPkcs10(bool cA, int pathLength, bool critical) {
    return g_pkcs10Instance.SetBasicConstraints(cA, pathLength, critical);
}

int SetKeyUsagePkcs10(int value, bool critical) {
    return g_pkcs10Instance.SetKeyUsage(value, critical);
}

int SetKeyUsageAllPkcs10(int mask, bool critical) {
    return g_pkcs10Instance.SetKeyUsageAll(mask, critical);
}

unsigned int GetKeyUsagePkcs10() {
    return g_pkcs10Instance.GetKeyUsage();
}

void SetKeyUsageCriticalPkcs10(bool critical) {
    g_pkcs10Instance.SetKeyUsageCritical(critical);
}

void ClearKeyUsagePkcs10() {
    g_pkcs10Instance.ClearKeyUsage();
}

int AddExtendedKeyUsagePkcs10(const char* object, bool critical) {
    return g_pkcs10Instance.AddExtendedKeyUsage(object, critical);
}

int AddAttribute(const char* object, const qelstd::QELArray<unsigned char>& der) {
    return g_pkcs10Instance.AddAttribute(object, der);
}

int AddQELDocumentHash(const qelstd::QELBasicString<char>& hashAlg, const qelstd::QELArray<unsigned char>& hash,
                       const qelstd::QELBasicString<char>& docInfo) {
    return g_pkcs10Instance.AddQELDocumentHash(hashAlg, hash, docInfo);
}

int SetOnBeforeReguestSignCallback(qelCertReqPKCS10::OnBeforeReguestSignCallback callback, void* userData) {
    return g_pkcs10Instance.SetOnBeforeReguestSignCallback(callback, userData);
}

int CreatePkcs10(EVP_PKEY* key, const char* signatureAlgorithm, qelstd::QELArray<unsigned char>& der,
                 qelstd::QELBasicString<char>& keyIdHex, int padding, int pssSaltLength) {
    int rc = g_pkcs10Instance.CreatePkcs10(key, signatureAlgorithm, der, keyIdHex, padding, pssSaltLength);
    // The result code is saved first, then the content is dropped even after a failure, so a host
    // that retries must collect everything again.
    g_pkcs10Instance.Clear();
    return rc;
}
