/*
 * Holds a certificate with the fields decoded from it and an optional private key, and offers
 * import, export, comparison and verification over them. An import checks its arguments, calls
 * Reset(), stores the certificate and runs ParseX509(), so the getters read values taken from the
 * stored certificate. ReducedCertificate's members pass the work to ReducedCertificateSteps, which
 * reaches the object through the shared member names. CertImpl does the OpenSSL work and reports
 * plain results, which become exceptions here through Traits::Fail(). The object owns its
 * certificate, key object and serial number until Reset() or the destructor releases them.
 */
#pragma once
// Members of ReducedCertificate, and the steps they share with the
// time-stamp library's TspCertificate; included by the libraries that
// instantiate them.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <type_traits>
#include <utility>

#include "QELValidationCommon/CertImpl.h"
#include "QELValidationCommon/Failure.h"
#include "QELValidationCommon/NameImpl.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {

// ---- Steps shared by the certificate classes -------------------------------
// ReducedCertificate<Traits> and TspCertificate keep the same decoded fields
// under the same member names (m_pX509, m_pPrivateKey, m_nVersion,
// m_tNotBefore, m_tNotAfter, m_pSerialNumber, m_nSignatureAlgorithm,
// m_subjectDER, m_issuerDER, m_subjectKeyId, m_authorityKeyId,
// m_extendedKeyUsages) and make them friends of this template. Every failure
// goes through the Failure given: its logging hook writes the step's line
// ("Import: d2i_X509() failed.") before the exception when the class logs,
// and drops it when the class does not. The steps call back the class's own
// Reset() and ParseX509(), which may do more than the shared parts.
template <class Cert>
struct ReducedCertificateSteps {
    using Key = std::remove_pointer_t<decltype(std::declval<Cert&>().m_pPrivateKey)>;

    // Releases certificate, key and serial number and empties the fields.
    static void ResetFields(Cert& c) {
        qelssl::Release(c.m_pX509);
        delete c.m_pPrivateKey;
        // delete leaves the pointer as it was, so it is cleared by hand; a second Reset(), or the
        // destructor after it, would otherwise delete the key again.
        c.m_pPrivateKey = nullptr;
        qelssl::Release(c.m_pSerialNumber);
        c.m_nVersion = 0;
        c.m_tNotBefore = 0;
        c.m_tNotAfter = 0;
        c.m_nSignatureAlgorithm = 0;
        c.m_subjectDER.RemoveAll();
        c.m_issuerDER.RemoveAll();
        c.m_subjectKeyId.RemoveAll();
        c.m_authorityKeyId.RemoveAll();
        c.m_extendedKeyUsages.RemoveAll();
    }

    // Copies the fields of `other` into the empty object `c`: a duplicate of
    // its certificate, serial number and key of its own.
    // The certificate duplicated, or with `shareCertificate` the same one
    // with its reference count raised.
    static void CopyFields(Cert& c, const Cert& other, bool shareCertificate = false) {
        // Nothing held by `c` is released here, so its three pointers must be null beforehand.
        // CopyFrom() meets this because the copy constructor delegates to the default one and
        // operator= calls Reset() first.
        if (other.m_pX509 && !shareCertificate)
            c.m_pX509 = CertImpl::Duplicate(other.m_pX509);
        else if (other.m_pX509 && X509_up_ref(other.m_pX509) == 1)
            c.m_pX509 = other.m_pX509;
        if (other.m_pSerialNumber)
            c.m_pSerialNumber = BN_dup(other.m_pSerialNumber);
        // The copy gets its own key object built over the OpenSSL key of `other`, so both
        // certificates can delete their key object independently.
        if (other.m_pPrivateKey)
            c.m_pPrivateKey = Key::CreateKey(other.m_pPrivateKey->GetEVP_PKEY());
        // The decoded values are taken over as they are. ParseX509() does not run for a copy, so a
        // field added to the class must be added to this list and to ResetFields as well.
        c.m_nVersion = other.m_nVersion;
        c.m_tNotBefore = other.m_tNotBefore;
        c.m_tNotAfter = other.m_tNotAfter;
        c.m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
        c.m_subjectDER = other.m_subjectDER;
        c.m_issuerDER = other.m_issuerDER;
        c.m_subjectKeyId = other.m_subjectKeyId;
        c.m_authorityKeyId = other.m_authorityKeyId;
        c.m_extendedKeyUsages = other.m_extendedKeyUsages;
    }

    // The version, validity, serial number and signature algorithm.
    static void ParseBasicFields(Cert& c, X509* cert, const Failure& fail) {
        if (!cert)
            fail.Raise(fail.codes->badParam, L"pCert=NULL", "ParseX509: pCert is NULL.");
        // X509_get_version() counts from zero, as the encoding does: a v3 certificate gives 2
        // here, not 3.
        c.m_nVersion = static_cast<int>(X509_get_version(cert));
        if (!CertImpl::TimeOf(X509_get0_notBefore(cert), &c.m_tNotBefore))
            fail.Raise(fail.codes->asn1Decode, nullptr, "ParseX509: Parsing notBefore failed.");
        if (!CertImpl::TimeOf(X509_get0_notAfter(cert), &c.m_tNotAfter))
            fail.Raise(fail.codes->asn1Decode, nullptr, "ParseX509: Parsing notAfter failed.");
        // Frees the number left by an earlier parse of the same object, since the next line
        // overwrites the pointer.
        qelssl::Release(c.m_pSerialNumber);
        c.m_pSerialNumber = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        if (!c.m_pSerialNumber)
            fail.Raise(fail.codes->asn1Decode, nullptr, "ParseX509: Parsing serial number failed.");
        // The value is an OpenSSL NID. 0 is NID_undef, which OpenSSL gives for an algorithm it
        // does not know, so a certificate signed with such an algorithm is refused at import and
        // not kept with an unknown type.
        c.m_nSignatureAlgorithm = X509_get_signature_nid(cert);
        if (c.m_nSignatureAlgorithm == 0)
            fail.Raise(fail.codes->algorithm, nullptr, "ParseX509: Parsing signature algorithm failed.");
    }

    // A duplicate of `cert` into an object being constructed.
    static void Construct(Cert& c, const X509* cert, const Failure& fail) {
        if (!cert)
            fail.Raise(fail.codes->badParam, L"pCert=NULL");
        // There is no Reset() as in ImportX509: the calling constructor has just set the fields to
        // their empty values. The caller keeps ownership of `cert`, because the object stores a
        // duplicate.
        c.m_pX509 = CertImpl::Duplicate(cert);
        if (!c.m_pX509)
            fail.Raise(fail.codes->asn1Decode);
        c.ParseX509(c.m_pX509);
    }

    // Replaces the contents with a certificate decoded from `size` bytes of DER. Bad arguments are
    // refused before Reset(), so they leave the object as it was; a decoding failure comes after
    // it and leaves the object without a certificate. If ParseX509() raises, the new certificate
    // is already stored but its fields may be filled only in part.
    static void Import(Cert& c, const unsigned char* der, long size, const Failure& fail) {
        if (!der)
            fail.Raise(fail.codes->badParam, L"pCert=NULL", "Import: pCert is NULL");
        if (size <= 0)
            fail.Raise(fail.codes->badParam, L"nSize<=0", "Import: Invalid nSize");
        c.Reset();
        c.m_pX509 = CertImpl::DecodeDer(der, size);
        if (!c.m_pX509)
            fail.Raise(fail.codes->asn1Decode, nullptr, "Import: d2i_X509() failed.");
        c.ParseX509(c.m_pX509);
    }

    // The first certificate of a PEM text; the messages name the class's
    // parameter (a null text, an empty one).
    static void ImportPEM(Cert& c, const char* pem, const Failure& fail, const wchar_t* nullText,
                          const wchar_t* emptyText) {
        if (!pem)
            fail.Raise(fail.codes->badParam, nullText, "ImportPEM: pszCert is NULL");
        if (!*pem)
            fail.Raise(fail.codes->badParam, emptyText, "ImportPEM: Invalid pszCert");
        qelstd::QELArray<unsigned char> der;
        // The text is converted before the object is touched, so a PEM text that cannot be read
        // leaves the old contents in place. Reset() happens later, inside Import().
        if (!CertImpl::PemToDer(pem, der))
            fail.Raise(fail.codes->base64Decode, nullptr, "ImportPEM: QEL_X509Cer_PEM2DER() failed.");
        c.Import(der.GetData(), static_cast<long>(der.GetSize()));
    }

    // `cert` through `copy`: a duplicate of its own (the default), or another
    // reference for a certificate the libraries decoded themselves.
    static void ImportX509(Cert& c, const X509* cert, const Failure& fail,
                           X509* (*copy)(const X509*) = CertImpl::Duplicate) {
        // `copy` must return a reference the object may own, since Reset() will release it.
        // Duplicate gives a separate certificate, and SharedCopy gives the same one with its count
        // raised by one.
        if (!cert)
            fail.Raise(fail.codes->badParam, L"pCert=NULL", "ImportX509: pCert is NULL");
        c.Reset();
        c.m_pX509 = copy(cert);
        if (!c.m_pX509)
            fail.Raise(fail.codes->asn1Decode, nullptr, "Import: X509_dup() failed.");
        c.ParseX509(c.m_pX509);
    }

    // The certificate and, when the file has one, its private key.
    static void ImportPKCS12(Cert& c, const unsigned char* data, long size, const wchar_t* password,
                             const Failure& fail) {
        if (!data)
            fail.Raise(fail.codes->badParam, L"pData=NULL", "ImportPKCS12: pData is NULL");
        if (size <= 0)
            fail.Raise(fail.codes->badParam, L"nSize<=0", "ImportPKCS12: Invalid nSize");
        // d2i functions advance the pointer they are given, so a local copy is passed.
        const unsigned char* p = data;
        qelssl::Owner<PKCS12> p12(d2i_PKCS12(nullptr, &p, size));
        // A file that is not PKCS#12 is refused before Reset() and leaves the old contents alone.
        // A wrong password is found only after Reset(), so it leaves an empty object.
        if (!p12) {
            ERR_clear_error();
            fail.Raise(fail.codes->pkcs12Decode, nullptr, "ImportPKCS12: d2i_PKCS12() failed.");
        }
        c.Reset();
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        switch (CertImpl::ReadPkcs12(p12.get(), password, &cert, &key)) {
        case CertImpl::Pkcs12Status::Ok:
            break;
        // The failing cases need no break because Raise ends the function with an exception. If
        // Raise could return, control would fall into the next case and report a second error.
        case CertImpl::Pkcs12Status::PasswordChars:
            fail.Raise(fail.codes->passwordChars, nullptr, "ImportPKCS12: Invalid password characters.");
        case CertImpl::Pkcs12Status::WrongPassword:
            fail.Raise(fail.codes->wrongPassword, nullptr, "ImportPKCS12: Incorrect password.");
        case CertImpl::Pkcs12Status::ParseError:
            fail.Raise(fail.codes->pkcs12Parse, nullptr, "ImportPKCS12: Parsing error.");
        case CertImpl::Pkcs12Status::NoCertificate:
            fail.Raise(fail.codes->pkcs12Parse, nullptr, "ImportPKCS12: Parsing certificate error.");
        }
        // `key` is an owned reference from ReadPkcs12, and the guard frees it on leaving the
        // function, also when ParseX509() raises. The key object made below therefore cannot
        // depend on this reference.
        qelssl::Owner<EVP_PKEY> keyGuard(key);
        // The object takes over the certificate reference before parsing, so that a failure in
        // ParseX509() does not leak it; a later Reset() releases it.
        c.m_pX509 = cert;
        c.ParseX509(c.m_pX509);
        // A file without a private key is accepted, and m_pPrivateKey then stays null as Reset()
        // left it.
        if (key) {
            c.m_pPrivateKey = Key::CreateKey(key);
            if (!c.m_pPrivateKey)
                fail.Raise(fail.codes->privateKey, nullptr, "ImportPKCS12: Import private key error.");
        }
    }

    // DER of the certificate. An empty object gives an empty array and no exception, so callers
    // have to test the size to tell the two apart.
    static qelstd::QELArray<unsigned char> Export(const Cert& c, const Failure& fail) {
        qelstd::QELArray<unsigned char> der;
        if (c.m_pX509 && !CertImpl::ToDer(c.m_pX509, der))
            fail.Raise(fail.codes->asn1Encode, nullptr, "Export: i2d_X509() failed.");
        return der;
    }

    // PEM text of the certificate, or an empty string for an empty object; only a failed
    // conversion raises.
    static std::string ExportPEM(const Cert& c, const Failure& fail) {
        std::string pem;
        if (c.m_pX509 && !CertImpl::ToPem(c.m_pX509, pem))
            fail.Raise(fail.codes->base64Encode, nullptr, "ExportPEM: QEL_X509Cer_Int2PEM() failed.");
        return pem;
    }

    // Decimal serial number, taken from the stored BIGNUM and not from the certificate. Without a
    // serial number the text is empty.
    static std::string SerialDec(const Cert& c, const Failure& fail) {
        std::string text;
        if (c.m_pSerialNumber && !CertImpl::SerialDec(c.m_pSerialNumber, text))
            fail.Raise(fail.codes->asn1Decode, nullptr, "GetSerialNumberStringDec: BN_bn2dec() failed.");
        return text;
    }

    // Hexadecimal serial number under the same rules as SerialDec. A serial number of 255 is "255"
    // there and "FF" here.
    static std::string SerialHex(const Cert& c, const Failure& fail) {
        std::string text;
        if (c.m_pSerialNumber && !CertImpl::SerialHex(c.m_pSerialNumber, text))
            fail.Raise(fail.codes->asn1Decode, nullptr, "GetSerialNumberStringHex: BN_bn2hex() failed.");
        return text;
    }

    // One-line subject or issuer with OpenSSL's print flags (0: the default
    // form); empty for an empty object.
    static qelstd::QELBasicString<wchar_t> SubjectText(const Cert& c, const Failure& fail, int flags) {
        if (!c.m_pX509 || c.m_subjectDER.IsEmpty())
            return qelstd::QELBasicString<wchar_t>();
        // The stored DER only decides whether there is something to print; the text itself is made
        // from the name inside the certificate.
        return NameImpl::Print(fail, X509_get_subject_name(c.m_pX509), flags);
    }

    // The issuer's counterpart of SubjectText, with the same result for an object that has no
    // certificate or no issuer DER.
    static qelstd::QELBasicString<wchar_t> IssuerText(const Cert& c, const Failure& fail, int flags) {
        if (!c.m_pX509 || c.m_issuerDER.IsEmpty())
            return qelstd::QELBasicString<wchar_t>();
        return NameImpl::Print(fail, X509_get_issuer_name(c.m_pX509), flags);
    }

    // True only when a key object is present and its key matches the certificate's public key. A
    // key set for another certificate therefore gives false, although m_pPrivateKey is not null.
    static bool HasPrivateKey(const Cert& c) {
        return c.m_pPrivateKey && CertImpl::HasPrivateKey(c.m_pX509, c.m_pPrivateKey->GetEVP_PKEY());
    }

    // A new key object over `key`'s OpenSSL key (null removes the key).
    static void SetPrivateKey(Cert& c, Key* key) {
        delete c.m_pPrivateKey;
        c.m_pPrivateKey = key ? Key::CreateKey(key->GetEVP_PKEY()) : nullptr;
    }

    // Both hold certificates and they are the same.
    static bool Same(const Cert& a, const Cert& b) {
        // The null tests come first because X509_cmp needs two certificates. They also mean that
        // two empty objects are not the same, and that an empty object does not equal itself.
        return a.m_pX509 && b.m_pX509 && X509_cmp(a.m_pX509, b.m_pX509) == 0;
    }
};

// ---- ReducedCertificate ------------------------------------------------------

template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate()
    : m_pX509(nullptr),
      m_pPrivateKey(nullptr),
      m_nVersion(0),
      m_tNotBefore(0),
      m_tNotAfter(0),
      m_pSerialNumber(nullptr),
      m_nSignatureAlgorithm(0) {}

// The delegated default constructor has finished before the body runs, so the object counts as
// constructed. If Construct raises, C++ calls the destructor, which releases a certificate already
// stored; the other constructors with arguments rely on this too.
template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const X509* cert) : ReducedCertificate() {
    ReducedCertificateSteps<ReducedCertificate>::Construct(*this, cert, Traits::Fail());
}

// Follows the ImportPEM() path, so a null or empty text raises badParam and no object comes into
// being.
template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const char* pem) : ReducedCertificate() {
    ImportPEM(pem);
}

// Follows the Import() path with its checks for a null pointer and a size that is not positive.
template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const unsigned char* der, long size) : ReducedCertificate() {
    Import(der, size);
}

// Copies through CopyFrom(), which relies on the null pointers that the delegated constructor has
// set.
template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const ReducedCertificate& other) : ReducedCertificate() {
    CopyFrom(other);
}

template <class Traits>
ReducedCertificate<Traits>& ReducedCertificate<Traits>::operator=(const ReducedCertificate& other) {
    // Without this test, assigning an object to itself would release the certificate in Reset()
    // and then copy from the emptied fields.
    if (this != &other) {
        Reset();
        CopyFrom(other);
    }
    return *this;
}

template <class Traits>
ReducedCertificate<Traits>::~ReducedCertificate() {
    Reset();
}

// Uses the default of CopyFields, so the copy has its own duplicate of the certificate and does
// not share it.
template <class Traits>
void ReducedCertificate<Traits>::CopyFrom(const ReducedCertificate& other) {
    ReducedCertificateSteps<ReducedCertificate>::CopyFields(*this, other);
}

template <class Traits>
void ReducedCertificate<Traits>::Reset() {
    ReducedCertificateSteps<ReducedCertificate>::ResetFields(*this);
}

// Fills the decoded fields from `cert` without storing it; the import steps store it before
// calling. ParseBasicFields has to run first, because it is what refuses a null `cert` before the
// name functions read it.
template <class Traits>
void ReducedCertificate<Traits>::ParseX509(X509* cert) {
    const Failure& fail = Traits::Fail();
    ReducedCertificateSteps<ReducedCertificate>::ParseBasicFields(*this, cert, fail);
    if (!CertImpl::NameDer(X509_get_subject_name(cert), m_subjectDER) ||
        !CertImpl::NameDer(X509_get_issuer_name(cert), m_issuerDER))
        fail.Raise(fail.codes->asn1Decode);
    // ReducedExtensions appends to the usage list and leaves the two key ids alone when the
    // extensions are absent. These fields must be empty on entry, which Reset() ensures for
    // imports; otherwise values of the previous certificate would remain.
    if (!CertImpl::ReducedExtensions(cert, m_subjectKeyId, m_authorityKeyId, m_extendedKeyUsages))
        fail.Raise(fail.codes->asn1Decode);
}

template <class Traits>
void ReducedCertificate<Traits>::Import(const unsigned char* der, long size) {
    ReducedCertificateSteps<ReducedCertificate>::Import(*this, der, size, Traits::Fail());
}

template <class Traits>
void ReducedCertificate<Traits>::ImportPEM(const char* pem) {
    ReducedCertificateSteps<ReducedCertificate>::ImportPEM(*this, pem, Traits::Fail(), L"pszCertPem=NULL",
                                                           L"nCertPemSize=0");
}

// Stores a duplicate, so `cert` stays with the caller and may be freed after the call.
template <class Traits>
void ReducedCertificate<Traits>::ImportX509(const X509* cert) {
    ReducedCertificateSteps<ReducedCertificate>::ImportX509(*this, cert, Traits::Fail());
}

// Stores another reference to `cert` in place of a duplicate, which saves the copy. The caller
// still has to free its own reference, and a change made to the certificate through either one is
// seen by both.
template <class Traits>
void ReducedCertificate<Traits>::ImportShared(X509* cert) {
    ReducedCertificateSteps<ReducedCertificate>::ImportX509(*this, cert, Traits::Fail(), CertImpl::SharedCopy);
}

template <class Traits>
void ReducedCertificate<Traits>::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    ReducedCertificateSteps<ReducedCertificate>::ImportPKCS12(*this, data, size, password, Traits::Fail());
}

template <class Traits>
qelstd::QELArray<unsigned char> ReducedCertificate<Traits>::Export() const {
    return ReducedCertificateSteps<ReducedCertificate>::Export(*this, Traits::Fail());
}

template <class Traits>
std::string ReducedCertificate<Traits>::ExportPEM() const {
    return ReducedCertificateSteps<ReducedCertificate>::ExportPEM(*this, Traits::Fail());
}

// The name is looked up from the stored NID, so an empty object, whose NID is 0, gives an empty
// string.
template <class Traits>
std::string ReducedCertificate<Traits>::GetSignatureAlgorithmName() const {
    return CertImpl::SignatureAlgorithmName(m_nSignatureAlgorithm);
}

// Derived from the text of the signature algorithm's name: sha256WithRSAEncryption gives "sha256".
// Algorithms whose names do not follow that pattern give an empty string.
template <class Traits>
std::string ReducedCertificate<Traits>::GetHashAlgorithmName() const {
    return CertImpl::HashAlgorithmName(m_nSignatureAlgorithm);
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetSerialNumberStringDec() const {
    return ReducedCertificateSteps<ReducedCertificate>::SerialDec(*this, Traits::Fail());
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetSerialNumberStringHex() const {
    return ReducedCertificateSteps<ReducedCertificate>::SerialHex(*this, Traits::Fail());
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetSubjectKeyIdStringHex() const {
    return CertImpl::Hex(m_subjectKeyId);
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetAuthorityKeyIdStringHex() const {
    return CertImpl::Hex(m_authorityKeyId);
}

template <class Traits>
qelstd::QELBasicString<wchar_t> ReducedCertificate<Traits>::GetSubjectStringX500() const {
    return ReducedCertificateSteps<ReducedCertificate>::SubjectText(*this, Traits::Fail(), 0);
}

template <class Traits>
qelstd::QELBasicString<wchar_t> ReducedCertificate<Traits>::GetIssuerStringX500() const {
    return ReducedCertificateSteps<ReducedCertificate>::IssuerText(*this, Traits::Fail(), 0);
}

// An empty object gives false, since CertImpl::IsCA accepts a null certificate.
template <class Traits>
bool ReducedCertificate<Traits>::IsCA() const {
    return CertImpl::IsCA(m_pX509);
}

template <class Traits>
bool ReducedCertificate<Traits>::IsSelfSigned() const {
    return CertImpl::IsSelfSigned(m_pX509);
}

template <class Traits>
bool ReducedCertificate<Traits>::HasPrivateKey() const {
    return ReducedCertificateSteps<ReducedCertificate>::HasPrivateKey(*this);
}

// The object keeps a key object of its own, so `key` remains with the caller. Whether the key fits
// the certificate is not checked here; HasPrivateKey() tells that afterwards.
template <class Traits>
void ReducedCertificate<Traits>::SetPrivateKey(Key* key) {
    ReducedCertificateSteps<ReducedCertificate>::SetPrivateKey(*this, key);
}

template <class Traits>
bool ReducedCertificate<Traits>::operator==(const ReducedCertificate& other) const {
    return ReducedCertificateSteps<ReducedCertificate>::Same(*this, other);
}

template <class Traits>
bool ReducedCertificate<Traits>::Equals(const ReducedCertificate& other) const {
    return *this == other;
}

// The plain negation of operator==, so two empty objects compare as different.
template <class Traits>
bool ReducedCertificate<Traits>::operator!=(const ReducedCertificate& other) const {
    return !(*this == other);
}

// Checks the validity period and, on request, the signature against `signer`, and reports a
// failure by raising. Time is checked first: an expired certificate raises notTimeValid whatever
// its signature. An object without a certificate returns before either check.
template <class Traits>
void ReducedCertificate<Traits>::VerifyWith(bool checkSignature, const X509* signer, bool signerAbsent) const {
    const Failure& fail = Traits::Fail();
    if (!m_pX509)
        return;
    if (CertImpl::CheckTime(m_pX509) != CertImpl::TimeStatus::Valid)
        fail.Raise(fail.codes->notTimeValid);
    if (!checkSignature)
        return;
    // `signerAbsent` is told apart from a signer without a usable certificate: the first raises
    // badParam here, while a null `signer` with the flag false reaches CheckSignature and raises
    // asn1Decode through NoKey.
    if (signerAbsent)
        fail.Raise(fail.codes->badParam, L"pIssuer=NULL");
    const CertImpl::SignatureStatus status = CertImpl::CheckSignature(m_pX509, signer);
    // A failed verification leaves entries in OpenSSL's error queue. They are dropped before
    // raising, so that later OpenSSL calls on this thread do not find them.
    ERR_clear_error();
    if (status == CertImpl::SignatureStatus::NoKey)
        fail.Raise(fail.codes->asn1Decode);
    if (status == CertImpl::SignatureStatus::Invalid)
        fail.Raise(fail.codes->badSignature);
}

}  // namespace QELValidationPrivat
