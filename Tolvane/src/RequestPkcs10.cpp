// The request builder over the request library; see RequestPkcs10.h.
#include "Tolvane/RequestPkcs10.h"

#include "QELCertMgrc/Exceptions.h"
#include "QELCrypt2/CryptKey.h"
#include "QELLogging/Log.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "internal/SigningBridge.h"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::TraceScope;

namespace {

// PKCS#11 v2.40 CKR_PIN_LOCKED.
constexpr unsigned long kPinLocked = 0xA4;

QELBasicString<char> Utf8(const wchar_t* text) {
    return text ? Utils::WideChar2QELString(text, false) : QELBasicString<char>();
}

}  // namespace

RequestPkcs10::RequestPkcs10() {
    Reset();
}

RequestPkcs10::~RequestPkcs10() {
    Reset();
}

void RequestPkcs10::Reset() {
    m_builder.Clear();
    m_builder.ClearKeyUsage();
}

void RequestPkcs10::HandleError(int code) {
    struct Row {
        int number;
        const wchar_t* text;
    };
    static const Row kRows[] = {
        {102, L"PKCS10: bad parameter"},
        {100, L"PKCS10: general error"},
        {102, L"PKCS10: bad hash algorithm"},
        {222, L"PKCS10: user cancelled"},
        {102, L"PKCS10: wrong pin"},
        {206, L"PKCS10: pin blocked"},
        {207, L"PKCS10: no card"},
        {205, L"PKCS10: no priv key"},
        {102, L"PKCS10: bad subject"},
        {102, L"PKCS10: bad req attribute"},
        {102, L"PKCS10: bad SAN"},
        {102, L"PKCS10: bad SAN IP"},
        {102, L"PKCS10: bad SAN dirname"},
        {102, L"PKCS10: OnBeforeReguestSignCallback not set."},
        {101, L"PKCS10: DIGEST_SIGN_INIT failed."},
        {100, L"PKCS10: signature verification failed."},
        {100, L"PKCS10: signature is not valid."},
        {100, L"PKCS10: Failed to add QEL_DOCUMENT_HASHES."},
    };
    if (code <= 0 || code > static_cast<int>(sizeof kRows / sizeof kRows[0]))
        return;
    const Row& row = kRows[code - 1];
    TolvaneException::Throw(row.number, row.text, 0);
}

void RequestPkcs10::AddSubjectAttribute(const char* oid, const char* value, int stringType) {
    HandleError(m_builder.AddSubjectAttribute(oid, value, stringType));
}

void RequestPkcs10::AddSubjectAttribute(const char* oid, const wchar_t* value, int stringType) {
    AddSubjectAttribute(oid, value ? Utf8(value).c_str() : nullptr, stringType);
}

void RequestPkcs10::RemoveSubjectAttribute(const char* oid) {
    HandleError(m_builder.RemoveSubjectAttribute(oid));
}

void RequestPkcs10::UpdateSubjectAttribute(const char* oid, const char* value, int stringType) {
    RemoveSubjectAttribute(oid);
    AddSubjectAttribute(oid, value, stringType);
}

void RequestPkcs10::UpdateSubjectAttribute(const char* oid, const wchar_t* value, int stringType) {
    RemoveSubjectAttribute(oid);
    AddSubjectAttribute(oid, value, stringType);
}

void RequestPkcs10::AddSubjectAlternativeName(int type, const char* value, bool critical) {
    HandleError(m_builder.AddSubjectAlternativeName(type, value, critical));
}

void RequestPkcs10::AddSubjectAlternativeName(int type, const wchar_t* value, bool critical) {
    AddSubjectAlternativeName(type, value ? Utf8(value).c_str() : nullptr, critical);
}

void RequestPkcs10::AddSubjectAlternativeName(int type, const std::vector<QELBasicString<char>>& values,
                                              bool critical) {
    for (const QELBasicString<char>& value : values)
        AddSubjectAlternativeName(type, value.c_str(), critical);
}

void RequestPkcs10::AddSubjectAlternativeName_DirectoryName(const char* oid, const char* value, int stringType,
                                                            bool critical) {
    HandleError(m_builder.AddSubjectAlternativeName_DirectoryName(oid, value, stringType, critical));
}

void RequestPkcs10::AddSubjectAlternativeName_DirectoryName(const char* oid, const wchar_t* value, int stringType,
                                                            bool critical) {
    AddSubjectAlternativeName_DirectoryName(oid, value ? Utf8(value).c_str() : nullptr, stringType, critical);
}

void RequestPkcs10::AddSubjectAlternativeName_OtherName(const char* oid, const char* value, int stringType,
                                                        bool critical) {
    HandleError(m_builder.AddSubjectAlternativeName_OtherName(oid, value, stringType, critical));
}

void RequestPkcs10::AddSubjectAlternativeName_OtherName(const char* oid, const wchar_t* value, int stringType,
                                                        bool critical) {
    AddSubjectAlternativeName_OtherName(oid, value ? Utf8(value).c_str() : nullptr, stringType, critical);
}

void RequestPkcs10::SetBasicConstraints(bool ca, int pathLength, bool critical) {
    HandleError(m_builder.SetBasicConstraints(ca, pathLength, critical));
}

void RequestPkcs10::SetKeyUsage(int value, bool critical) {
    HandleError(m_builder.SetKeyUsage(value, critical));
}

void RequestPkcs10::SetKeyUsageAll(int flags, bool critical) {
    HandleError(m_builder.SetKeyUsageAll(flags, critical));
}

int RequestPkcs10::GetKeyUsage() {
    return static_cast<int>(m_builder.GetKeyUsage());
}

void RequestPkcs10::SetKeyUsageCritical(bool critical) {
    m_builder.SetKeyUsageCritical(critical);
}

void RequestPkcs10::ClearKeyUsage() {
    m_builder.ClearKeyUsage();
}

void RequestPkcs10::AddExtendedKeyUsage(const char* oid, bool critical) {
    HandleError(m_builder.AddExtendedKeyUsage(oid, critical));
}

void RequestPkcs10::AddAttribute(const char* oid, const QELArray<unsigned char>& der) {
    HandleError(m_builder.AddAttribute(oid, der));
}

void RequestPkcs10::AddQELDocumentHash(const QELBasicString<char>& hashAlgorithm, const QELArray<unsigned char>& hash,
                                       const QELBasicString<char>& documentInfo) {
    HandleError(m_builder.AddQELDocumentHash(hashAlgorithm, hash, documentInfo));
}

QELArray<unsigned char> RequestPkcs10::Create(std::shared_ptr<IPrivateKey> key, const char* signatureAlgorithmOid,
                                              QELBasicString<char>& skid, int padding) {
    auto scope = TraceScope(__FILE__, __LINE__, "Create");
    if (!key)
        HandleError(1);
    const std::unique_ptr<QELCrypt2Lib::CryptKey> cryptKey = key->GetCryptKey();
    QELArray<unsigned char> der;
    TolvanePrivat::ClearParkedFailure();
    int code = m_builder.CreatePkcs10(cryptKey->GetEVP_PKEY(), signatureAlgorithmOid, der, skid, padding, -1);
    // OpenSSL reports a failed card signature only as its own failure; the
    // signing bridge parked the reason.
    if (code != 0) {
        if (const std::unique_ptr<qelstd::QELException> parked = TolvanePrivat::TakeParkedFailure()) {
            TolvanePrivat::Log::Error() << L"Request signing failed: " << parked->ToString();
            if (dynamic_cast<const QELCertMgrc::Exceptions::UserCancelled*>(parked.get()))
                code = 4;
            else if (const auto* card = dynamic_cast<const QELCertMgrc::Exceptions::CardError*>(parked.get()))
                if (card->GetReturnValue() == kPinLocked)
                    code = 6;
        }
    }
    HandleError(code);
    return der;
}

bool RequestPkcs10::VerifySignature(const QELArray<unsigned char>& der, EVP_PKEY* key) {
    try {
        return m_builder.VerifySignature(der, key) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace TolvaneLib
