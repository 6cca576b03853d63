// The request builder over the request library; see RequestPkcs10.h.
#include "Tolvane/RequestPkcs10.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "QELCertMgrc/Exceptions.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/X509Certificate.h"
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

// PKCS#11 v2.40 CKR_PIN_INCORRECT and CKR_PIN_LOCKED.
constexpr unsigned long kPinIncorrect = 0xA0;
constexpr unsigned long kPinLocked = 0xA4;

// The builder's result for a failed login of the card signature, 0 for any
// other failure: the login's return value tells a wrong PIN (5) from a
// blocked one (6).
int LoginFailureCode(const qelstd::QELException& failure) {
    // The pointer form of dynamic_cast gives null instead of throwing, so any failure that is not
    // a CardError ends as 0 and leaves the builder's own code in force.
    const auto* card = dynamic_cast<const QELCertMgrc::Exceptions::CardError*>(&failure);
    if (!card)
        return 0;
    switch (card->GetReturnValue()) {
    case kPinIncorrect:
        return 5;
    case kPinLocked:
        return 6;
    default:
        return 0;
    }
}

// What the authority assigns anew to a renewed certificate: the subject
// serialNumber it wrote (its value holds this text) and its user-ID other
// name.
constexpr const char* kSerialNumberOid = "2.5.4.5";
constexpr const char* kAuthoritySerialText = "QEL - ";
constexpr const char* kAuthorityUserIdOid = "1.3.6.1.4.1.97531.4.6";

// The dotted form of an OID (X.660); 101 when OpenSSL cannot write it.
std::string Dotted(const ASN1_OBJECT* object) {
    // OBJ_obj2txt returns the length the full text needs, even when it had to cut it. With 128
    // bytes and the terminating zero, 127 characters still fit and 128 are refused, so a shortened
    // OID is never returned. The last argument 1 forces digits even for OIDs OpenSSL has a name
    // for, which the comparison with kSerialNumberOid relies on.
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length <= 0 || length >= static_cast<int>(sizeof text))
        TolvaneException::Throw(101, L"OBJ_obj2txt failed!", 0);
    return text;
}

// Null becomes an empty string here. The wide-character overloads below therefore test for null
// themselves and pass nullptr on, so that the builder can still tell a missing value from an empty
// one.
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

// Key usage has its own clearing call in the builder, so both calls belong together when the
// object is to be used for another request.
void RequestPkcs10::Reset() {
    m_builder.Clear();
    m_builder.ClearKeyUsage();
}

// Turns a builder result into an exception. The code is a one-based position in the table: 4 picks
// the fourth row and throws 222, 6 picks the sixth and throws 206. Codes outside 1 to 18 return
// normally, 0 being success.
void RequestPkcs10::HandleError(int code) {
    struct Row {
        int number;
        const wchar_t* text;
    };
    // The order of the rows is fixed by the builder's codes and by the 1, 4, 5 and 6 that Create
    // and LoginFailureCode use. Inserting a row in the middle would shift the meaning of those
    // after it. Several rows share number 102, so only the text tells those cases apart.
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
    // The temporary UTF-8 string lives until the end of this whole statement, long enough for the
    // call. Keeping the c_str() pointer in a variable first would leave it dangling.
    AddSubjectAttribute(oid, value ? Utf8(value).c_str() : nullptr, stringType);
}

void RequestPkcs10::RemoveSubjectAttribute(const char* oid) {
    HandleError(m_builder.RemoveSubjectAttribute(oid));
}

// Replaces by removing and then adding. There is no rollback: if the add throws, the old attribute
// has already been removed.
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

// Each value is a separate builder call. When one is refused the exception ends the loop, and the
// values before it stay in the builder.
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

// Lets the builder assemble and sign the request with the key's EVP_PKEY, then translates a
// failure into the most precise code known. The DER is returned only if HandleError accepts the
// final code.
QELArray<unsigned char> RequestPkcs10::Create(std::shared_ptr<IPrivateKey> key, const char* signatureAlgorithmOid,
                                              QELBasicString<char>& skid, int padding) {
    auto scope = TraceScope(__FILE__, __LINE__, "Create");
    // Code 1 makes HandleError throw 102, so the null key is never dereferenced below.
    if (!key)
        HandleError(1);
    // Held in a local so that the wrapper outlives the signing call that uses its EVP_PKEY.
    const std::unique_ptr<QELCrypt2Lib::CryptKey> cryptKey = key->GetCryptKey();
    QELArray<unsigned char> der;
    // A failure left over from an earlier signature must go first, or it would be taken for the
    // reason of this one.
    TolvanePrivat::ClearParkedFailure();
    int code = m_builder.CreatePkcs10(cryptKey->GetEVP_PKEY(), signatureAlgorithmOid, der, skid, padding, -1);
    // OpenSSL reports a failed card signature only as its own failure; the
    // signing bridge parked the reason.
    if (code != 0) {
        // If nothing was parked, the failure did not come through the bridge and the builder's
        // code stands.
        if (const std::unique_ptr<qelstd::QELException> parked = TolvanePrivat::TakeParkedFailure()) {
            TolvanePrivat::Log::Error() << L"Request signing failed: " << parked->ToString();
            // Cancelling maps to row 4. Otherwise a login failure replaces the code, for example
            // 0xA4 gives 6 and so error 206. LoginFailureCode's 0 counts as false here, so other
            // parked failures are logged but keep the builder's code.
            if (dynamic_cast<const QELCertMgrc::Exceptions::UserCancelled*>(parked.get()))
                code = 4;
            else if (const int login = LoginFailureCode(*parked))
                code = login;
        }
    }
    HandleError(code);
    return der;
}

// Copies subject, alternative names, key usage and extended key usage from a certificate into the
// builder. It does not call Reset, so a builder that was used before needs that first if the
// request is to hold the certificate's data alone. With keepAuthorityIds false, the two
// identifiers the authority assigns anew are left out.
void RequestPkcs10::LoadDataFromCert(const QELCrypt2Lib::X509Certificate& certificate, bool keepAuthorityIds) {
    auto scope = TraceScope(__FILE__, __LINE__, "LoadDataFromCert");
    const X509_NAME* subject = X509_get_subject_name(certificate.GetX509());
    for (int i = 0; subject && i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const std::string oid = Dotted(X509_NAME_ENTRY_get_object(entry));
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        unsigned char* utf8 = nullptr;
        // OpenSSL allocates the UTF-8 buffer and returns its length, negative on failure. The text
        // is copied into a std::string before the buffer is released with OPENSSL_free.
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length < 0)
            TolvaneException::Throw(101, L"ASN1_STRING_to_UTF8 failed!", 0);
        const std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        // Both the OID and the text must match. A serialNumber "QEL - 17" is dropped, while a
        // plain "17" under the same OID is kept as the holder's own data.
        if (!keepAuthorityIds && oid == kSerialNumberOid && value.find(kAuthoritySerialText) != std::string::npos)
            continue;
        // The value is now UTF-8 whatever its encoding was, but the type passed along is the
        // certificate's own string tag, for example 19 for PrintableString.
        AddSubjectAttribute(oid.c_str(), value.c_str(), ASN1_STRING_type(data));
    }

    const QELCrypt2Lib::X509SubjectAlternativeName& names = certificate.GetSubjectAlternativeName();
    // Criticality belongs to the extension as a whole, not to single names, so the same flag goes
    // with every name added below.
    const bool critical = names.m_bCritical;
    // The numbers are the GeneralName tags of RFC 5280: 1 e-mail, 2 DNS name, 6 URI, 7 IP address,
    // 8 registered ID. Other names and directory names carry an OID with each value and so have
    // their own loops.
    const std::pair<int, const qelstd::QELVector<QELBasicString<char>>*> lists[] = {
        {1, &names.m_Emails},      {2, &names.m_DnsNames},      {6, &names.m_Uris},
        {7, &names.m_IpAddresses}, {8, &names.m_RegisteredIds},
    };
    for (const auto& [type, list] : lists)
        for (size_t i = 0; i < list->size(); ++i)
            AddSubjectAlternativeName(type, (*list)[i].c_str(), critical);
    for (size_t i = 0; i < names.m_OtherNames.size(); ++i) {
        const QELCrypt2Lib::X509SanOtherName& other = names.m_OtherNames[i];
        if (!keepAuthorityIds && std::strcmp(other.oid.c_str(), kAuthorityUserIdOid) == 0)
            continue;
        // Goes to the builder directly because other.value is handed over as stored, without the
        // string type that this class's own method requires.
        HandleError(m_builder.AddSubjectAlternativeName_OtherName(other.oid.c_str(), other.value, critical));
    }
    for (size_t i = 0; i < names.m_DirNames.size(); ++i)
        for (size_t j = 0; j < names.m_DirNames[i].size(); ++j) {
            const QELCrypt2Lib::san_oid_value& entry = names.m_DirNames[i][j];
            AddSubjectAlternativeName_DirectoryName(entry.oid.c_str(), entry.value.c_str(), entry.type, critical);
        }

    SetKeyUsageAll(static_cast<int>(certificate.GetKeyUsage()), certificate.IsKeyUsageCritical());
    const auto& usages = certificate.GetExtendedKeyUsage();
    for (size_t i = 0; i < usages.size(); ++i)
        AddExtendedKeyUsage(usages[i].c_str(), certificate.IsExtendedKeyUsageCritical());
}

// Wraps the finished request in a CMS signature made with the certificate being renewed. The
// request bytes must be final, since any later change would break that signature.
QELArray<unsigned char> RequestPkcs10::SignByRenewedCert(const QELArray<unsigned char>& requestDer,
                                                         const QELCrypt2Lib::X509Certificate& certificate) {
    auto scope = TraceScope(__FILE__, __LINE__, "SignByRenewedCert");
    // The signer makes its own deep copy: no second copy to decode.
    QELCrypt2Lib::SignerCms signer(certificate);
    signer.m_eHashAlgorithm = QELCrypt2Lib::CryptHash::cptHashSHA256;
    // Only the signer's certificate travels in the message; its issuers are left out.
    signer.m_eIncludeCertificates = QELCrypt2Lib::SignerCms::cptIncludeSignerOnly;
    // A card key's parked failure (cancelled PIN entry, blocked PIN) is what
    // the caller gets, as with any CMS signature of this library.
    return TolvanePrivat::SignCms(signer, requestDer);
}

// Gives true only when the builder returns 0. Any other code and any exception become false, so
// the caller cannot tell a wrong signature from a request that could not be checked. HandleError
// is bypassed, and nothing is thrown.
bool RequestPkcs10::VerifySignature(const QELArray<unsigned char>& der, EVP_PKEY* key) {
    try {
        return m_builder.VerifySignature(der, key) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace TolvaneLib
