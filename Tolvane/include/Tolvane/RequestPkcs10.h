#pragma once
// TolvaneLib::RequestPkcs10: the library's PKCS#10 request builder over the
// request library (qelCertReqPKCS10::Pkcs10). Wide texts are converted to
// UTF-8; every result code of the request library becomes a
// TolvaneException (HandleError); Create signs the request with a card key
// through its crypto-library key and the signing bridge.
//
// OIDs are dotted texts; string types are ASN.1 universal tag numbers (12
// UTF8String, 19 PrintableString ...); alternative-name types are those of
// the GeneralName choice (0 other name, 1 e-mail, 2 DNS, 4 directory name,
// 6 URI, 7 IP address, 8 registered ID); key-usage values one bit each as
// the request library takes them (0x80 digitalSignature ... 0x8000
// decipherOnly).
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "QELCertificateRequest/Pkcs10.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {
class X509Certificate;
}

namespace TolvaneLib {

class IPrivateKey;

class TOLVANE_EXPORT RequestPkcs10 {
public:
    RequestPkcs10();
    virtual ~RequestPkcs10();
    RequestPkcs10(const RequestPkcs10&) = delete;
    RequestPkcs10& operator=(const RequestPkcs10&) = delete;

    // Empties the content (subject, alternative names, basic constraints,
    // key usage, extended key usage, request attributes).
    void Reset();

    void AddSubjectAttribute(const char* oid, const char* value, int stringType);
    void AddSubjectAttribute(const char* oid, const wchar_t* value, int stringType);
    // Every subject attribute with the OID goes (none: no change).
    void RemoveSubjectAttribute(const char* oid);
    // Remove, then add: the attribute moves to the end of the subject.
    void UpdateSubjectAttribute(const char* oid, const char* value, int stringType);
    void UpdateSubjectAttribute(const char* oid, const wchar_t* value, int stringType);

    void AddSubjectAlternativeName(int type, const char* value, bool critical);
    void AddSubjectAlternativeName(int type, const wchar_t* value, bool critical);
    // One name per value, in order; stops at the first failure.
    void AddSubjectAlternativeName(int type, const std::vector<qelstd::QELBasicString<char>>& values, bool critical);
    // All directory-name attributes together form one directory name.
    void AddSubjectAlternativeName_DirectoryName(const char* oid, const char* value, int stringType, bool critical);
    void AddSubjectAlternativeName_DirectoryName(const char* oid, const wchar_t* value, int stringType, bool critical);
    void AddSubjectAlternativeName_OtherName(const char* oid, const char* value, int stringType, bool critical);
    void AddSubjectAlternativeName_OtherName(const char* oid, const wchar_t* value, int stringType, bool critical);

    // Path length -1: no limit.
    void SetBasicConstraints(bool ca, int pathLength, bool critical);
    void SetKeyUsage(int value, bool critical);
    void SetKeyUsageAll(int flags, bool critical);
    // The request library's summary of the key-usage items.
    int GetKeyUsage();
    void SetKeyUsageCritical(bool critical);
    void ClearKeyUsage();
    void AddExtendedKeyUsage(const char* oid, bool critical);
    // A request attribute whose value is the DER given.
    void AddAttribute(const char* oid, const qelstd::QELArray<unsigned char>& der);
    void AddQELDocumentHash(const qelstd::QELBasicString<char>& hashAlgorithm,
                            const qelstd::QELArray<unsigned char>& hash,
                            const qelstd::QELBasicString<char>& documentInfo);

    // Builds and signs the request with the key (padding 1 or -1: PKCS#1
    // v1.5 or ECDSA; 6: RSA-PSS with a salt as long as the digest) and
    // returns its DER; skid receives the subject key identifier in hex. A
    // user's cancel at the PIN is 222, a blocked PIN 206.
    qelstd::QELArray<unsigned char> Create(std::shared_ptr<IPrivateKey> key, const char* signatureAlgorithmOid,
                                           qelstd::QELBasicString<char>& skid, int padding);
    // Renewal: adds the certificate's subject (in order, each value as
    // UTF-8 with its stored string type), alternative names (e-mail, DNS,
    // URI, IP, registered ID, other names, directory-name entries, all with
    // the extension's critical flag), key usage and extended key usage, to
    // what the request holds already. Without keepAuthorityIds the
    // identifiers the authority assigns anew stay out: a subject
    // serialNumber whose value contains "QEL - " and the authority's user-ID
    // other name. The first failure ends it; what was added stays.
    void LoadDataFromCert(const QELCrypt2Lib::X509Certificate& certificate, bool keepAuthorityIds);
    // A CMS SignedData (DER) carrying the request, signed with SHA-256 by
    // the private key attached to the certificate being renewed, which it
    // embeds. The crypto library's exceptions pass; a card key's cancelled
    // PIN entry or blocked PIN arrives as such.
    qelstd::QELArray<unsigned char> SignByRenewedCert(const qelstd::QELArray<unsigned char>& requestDer,
                                                      const QELCrypt2Lib::X509Certificate& certificate);
    // True when the request's signature is valid for the key; never throws.
    bool VerifySignature(const qelstd::QELArray<unsigned char>& der, EVP_PKEY* key);

    // A result code of the request library as a TolvaneException; 0,
    // negative codes and codes above 18 pass.
    static void HandleError(int code);

private:
    qelCertReqPKCS10::Pkcs10 m_builder;
};

}  // namespace TolvaneLib
