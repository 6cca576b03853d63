#pragma once
// Members of ReducedCertificate; included by the libraries that instantiate it.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "QELValidationCommon/CertImpl.h"
#include "QELValidationCommon/Failure.h"
#include "QELValidationCommon/NameImpl.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {

template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate()
    : m_pX509(nullptr),
      m_pPrivateKey(nullptr),
      m_nVersion(0),
      m_tNotBefore(0),
      m_tNotAfter(0),
      m_pSerialNumber(nullptr),
      m_nSignatureAlgorithm(0) {}

template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const X509* cert) : ReducedCertificate() {
    if (!cert)
        Traits::Fail().Raise(Traits::Fail().codes->badParam, L"pCert=NULL");
    m_pX509 = CertImpl::Duplicate(cert);
    if (!m_pX509)
        Traits::Fail().Raise(Traits::Fail().codes->asn1Decode);
    ParseX509(m_pX509);
}

template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const char* pem) : ReducedCertificate() {
    ImportPEM(pem);
}

template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const unsigned char* der, long size) : ReducedCertificate() {
    Import(der, size);
}

template <class Traits>
ReducedCertificate<Traits>::ReducedCertificate(const ReducedCertificate& other) : ReducedCertificate() {
    CopyFrom(other);
}

template <class Traits>
ReducedCertificate<Traits>& ReducedCertificate<Traits>::operator=(const ReducedCertificate& other) {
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

template <class Traits>
void ReducedCertificate<Traits>::CopyFrom(const ReducedCertificate& other) {
    if (other.m_pX509)
        m_pX509 = CertImpl::Duplicate(other.m_pX509);
    if (other.m_pSerialNumber)
        m_pSerialNumber = BN_dup(other.m_pSerialNumber);
    if (other.m_pPrivateKey)
        m_pPrivateKey = Key::CreateKey(other.m_pPrivateKey->GetEVP_PKEY());
    m_nVersion = other.m_nVersion;
    m_tNotBefore = other.m_tNotBefore;
    m_tNotAfter = other.m_tNotAfter;
    m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
    m_subjectDER = other.m_subjectDER;
    m_issuerDER = other.m_issuerDER;
    m_subjectKeyId = other.m_subjectKeyId;
    m_authorityKeyId = other.m_authorityKeyId;
    m_extendedKeyUsages = other.m_extendedKeyUsages;
}

template <class Traits>
void ReducedCertificate<Traits>::Reset() {
    qelssl::Release(m_pX509);
    delete m_pPrivateKey;
    m_pPrivateKey = nullptr;
    qelssl::Release(m_pSerialNumber);
    m_nVersion = 0;
    m_tNotBefore = 0;
    m_tNotAfter = 0;
    m_nSignatureAlgorithm = 0;
    m_subjectDER.RemoveAll();
    m_issuerDER.RemoveAll();
    m_subjectKeyId.RemoveAll();
    m_authorityKeyId.RemoveAll();
    m_extendedKeyUsages.RemoveAll();
}

template <class Traits>
void ReducedCertificate<Traits>::ParseX509(X509* cert) {
    const Failure& fail = Traits::Fail();
    if (!cert)
        fail.Raise(fail.codes->badParam, L"pCert=NULL");
    m_nVersion = static_cast<int>(X509_get_version(cert));
    if (!CertImpl::TimeOf(X509_get0_notBefore(cert), &m_tNotBefore) ||
        !CertImpl::TimeOf(X509_get0_notAfter(cert), &m_tNotAfter))
        fail.Raise(fail.codes->asn1Decode);
    qelssl::Release(m_pSerialNumber);
    m_pSerialNumber = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!m_pSerialNumber)
        fail.Raise(fail.codes->asn1Decode);
    m_nSignatureAlgorithm = X509_get_signature_nid(cert);
    if (m_nSignatureAlgorithm == 0)
        fail.Raise(fail.codes->algorithm);
    if (!CertImpl::NameDer(X509_get_subject_name(cert), m_subjectDER) ||
        !CertImpl::NameDer(X509_get_issuer_name(cert), m_issuerDER))
        fail.Raise(fail.codes->asn1Decode);
    if (!CertImpl::ReducedExtensions(cert, m_subjectKeyId, m_authorityKeyId, m_extendedKeyUsages))
        fail.Raise(fail.codes->asn1Decode);
}

template <class Traits>
void ReducedCertificate<Traits>::Import(const unsigned char* der, long size) {
    const Failure& fail = Traits::Fail();
    if (!der)
        fail.Raise(fail.codes->badParam, L"pCert=NULL");
    if (size <= 0)
        fail.Raise(fail.codes->badParam, L"nSize<=0");
    Reset();
    m_pX509 = CertImpl::DecodeDer(der, size);
    if (!m_pX509)
        fail.Raise(fail.codes->asn1Decode);
    ParseX509(m_pX509);
}

template <class Traits>
void ReducedCertificate<Traits>::ImportPEM(const char* pem) {
    const Failure& fail = Traits::Fail();
    if (!pem)
        fail.Raise(fail.codes->badParam, L"pszCertPem=NULL");
    if (!*pem)
        fail.Raise(fail.codes->badParam, L"nCertPemSize=0");
    qelstd::QELArray<unsigned char> der;
    if (!CertImpl::PemToDer(pem, der))
        fail.Raise(fail.codes->base64Decode);
    Import(der.GetData(), static_cast<long>(der.GetSize()));
}

template <class Traits>
void ReducedCertificate<Traits>::ImportX509(const X509* cert) {
    const Failure& fail = Traits::Fail();
    if (!cert)
        fail.Raise(fail.codes->badParam, L"pCert=NULL");
    Reset();
    m_pX509 = CertImpl::Duplicate(cert);
    if (!m_pX509)
        fail.Raise(fail.codes->asn1Decode);
    ParseX509(m_pX509);
}

template <class Traits>
void ReducedCertificate<Traits>::ImportShared(X509* cert) {
    const Failure& fail = Traits::Fail();
    if (!cert)
        fail.Raise(fail.codes->badParam, L"pCert=NULL");
    Reset();
    m_pX509 = CertImpl::SharedCopy(cert);
    if (!m_pX509)
        fail.Raise(fail.codes->asn1Decode);
    ParseX509(m_pX509);
}

template <class Traits>
void ReducedCertificate<Traits>::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    const Failure& fail = Traits::Fail();
    if (!data)
        fail.Raise(fail.codes->badParam, L"pData=NULL");
    if (size <= 0)
        fail.Raise(fail.codes->badParam, L"nSize<=0");
    const unsigned char* p = data;
    qelssl::Owner<PKCS12> p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12) {
        ERR_clear_error();
        fail.Raise(fail.codes->pkcs12Decode);
    }
    Reset();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    switch (CertImpl::ReadPkcs12(p12.get(), password, &cert, &key)) {
    case CertImpl::Pkcs12Status::Ok:
        break;
    case CertImpl::Pkcs12Status::PasswordChars:
        fail.Raise(fail.codes->passwordChars);
    case CertImpl::Pkcs12Status::WrongPassword:
        fail.Raise(fail.codes->wrongPassword);
    case CertImpl::Pkcs12Status::ParseError:
    case CertImpl::Pkcs12Status::NoCertificate:
        fail.Raise(fail.codes->pkcs12Parse);
    }
    qelssl::Owner<EVP_PKEY> keyGuard(key);
    m_pX509 = cert;
    ParseX509(m_pX509);
    if (key) {
        m_pPrivateKey = Key::CreateKey(key);
        if (!m_pPrivateKey)
            fail.Raise(fail.codes->privateKey);
    }
}

template <class Traits>
qelstd::QELArray<unsigned char> ReducedCertificate<Traits>::Export() const {
    qelstd::QELArray<unsigned char> der;
    if (m_pX509 && !CertImpl::ToDer(m_pX509, der))
        Traits::Fail().Raise(Traits::Fail().codes->asn1Encode);
    return der;
}

template <class Traits>
std::string ReducedCertificate<Traits>::ExportPEM() const {
    std::string pem;
    if (m_pX509 && !CertImpl::ToPem(m_pX509, pem))
        Traits::Fail().Raise(Traits::Fail().codes->base64Encode);
    return pem;
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetSignatureAlgorithmName() const {
    return CertImpl::SignatureAlgorithmName(m_nSignatureAlgorithm);
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetHashAlgorithmName() const {
    return CertImpl::HashAlgorithmName(m_nSignatureAlgorithm);
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetSerialNumberStringDec() const {
    std::string text;
    if (m_pSerialNumber && !CertImpl::SerialDec(m_pSerialNumber, text))
        Traits::Fail().Raise(Traits::Fail().codes->asn1Decode);
    return text;
}

template <class Traits>
std::string ReducedCertificate<Traits>::GetSerialNumberStringHex() const {
    std::string text;
    if (m_pSerialNumber && !CertImpl::SerialHex(m_pSerialNumber, text))
        Traits::Fail().Raise(Traits::Fail().codes->asn1Decode);
    return text;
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
    if (!m_pX509 || m_subjectDER.IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return NameImpl::Print(Traits::Fail(), X509_get_subject_name(m_pX509), 0);
}

template <class Traits>
qelstd::QELBasicString<wchar_t> ReducedCertificate<Traits>::GetIssuerStringX500() const {
    if (!m_pX509 || m_issuerDER.IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return NameImpl::Print(Traits::Fail(), X509_get_issuer_name(m_pX509), 0);
}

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
    return m_pPrivateKey && CertImpl::HasPrivateKey(m_pX509, m_pPrivateKey->GetEVP_PKEY());
}

template <class Traits>
void ReducedCertificate<Traits>::SetPrivateKey(Key* key) {
    delete m_pPrivateKey;
    m_pPrivateKey = key ? Key::CreateKey(key->GetEVP_PKEY()) : nullptr;
}

template <class Traits>
bool ReducedCertificate<Traits>::operator==(const ReducedCertificate& other) const {
    return m_pX509 && other.m_pX509 && X509_cmp(m_pX509, other.m_pX509) == 0;
}

template <class Traits>
bool ReducedCertificate<Traits>::Equals(const ReducedCertificate& other) const {
    return *this == other;
}

template <class Traits>
bool ReducedCertificate<Traits>::operator!=(const ReducedCertificate& other) const {
    return !(*this == other);
}

template <class Traits>
void ReducedCertificate<Traits>::VerifyWith(bool checkSignature, const X509* signer, bool signerAbsent) const {
    const Failure& fail = Traits::Fail();
    if (!m_pX509)
        return;
    if (CertImpl::CheckTime(m_pX509) != CertImpl::TimeStatus::Valid)
        fail.Raise(fail.codes->notTimeValid);
    if (!checkSignature)
        return;
    if (signerAbsent)
        fail.Raise(fail.codes->badParam, L"pIssuer=NULL");
    const CertImpl::SignatureStatus status = CertImpl::CheckSignature(m_pX509, signer);
    ERR_clear_error();
    if (status == CertImpl::SignatureStatus::NoKey)
        fail.Raise(fail.codes->asn1Decode);
    if (status == CertImpl::SignatureStatus::Invalid)
        fail.Raise(fail.codes->badSignature);
}

}  // namespace QELValidationPrivat
