// The PKCS#11 provider's operations on certificates, requests and
// containers that it does not offer: each fails with TolvaneException 226
// and names the operation. Key lookup and generation are in
// ProviderPkcs11Keys.cpp, key import in ProviderPkcs11Import.cpp, what the
// card tells about itself and its keys in ProviderPkcs11CardInfo.cpp.
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"

namespace TolvaneLib {

using qelstd::QELBasicString;

namespace {

[[noreturn]] void NotOffered(const wchar_t* operation) {
    TolvaneException::Throw(226, QELBasicString<wchar_t>(L"ProviderPkcs11::") + operation + L" is not implemented.", 0);
}

}  // namespace

void ProviderPkcs11::ImportRootCertificate(const RootCertificate&) {
    NotOffered(L"ImportRootCertificate");
}

void ProviderPkcs11::ImportRequest(const QELBasicString<char>&, const QELBasicString<wchar_t>&) {
    NotOffered(L"ImportRequest");
}

QELBasicString<char> ProviderPkcs11::ExportRequest(const QELBasicString<wchar_t>&) {
    NotOffered(L"ExportRequest");
}

void ProviderPkcs11::DeleteRequest(const QELBasicString<wchar_t>&) {
    NotOffered(L"DeleteRequest");
}

KeyList ProviderPkcs11::GetAllKeysImpl() {
    NotOffered(L"GetAllKeys");
}

std::vector<QELBasicString<wchar_t>> ProviderPkcs11::EnumerateContainersImpl() {
    NotOffered(L"EnumerateContainers");
}

std::unique_ptr<ICertStore> ProviderPkcs11::GetUserCertStoreImpl() {
    NotOffered(L"GetUserCertStore");
}

std::unique_ptr<ICertStore> ProviderPkcs11::GetRootCertStoreImpl() {
    NotOffered(L"GetRootCertStore");
}

void ProviderPkcs11::DeleteRootCertificateImpl(const QELBasicString<char>&) {
    NotOffered(L"DeleteRootCertificate");
}

void ProviderPkcs11::ImportPartnerCertificateImpl(const QELBasicString<char>&) {
    NotOffered(L"ImportPartnerCertificate");
}

std::vector<std::unique_ptr<ICertificate>> ProviderPkcs11::GetPartnerCertificatesImpl() {
    NotOffered(L"GetPartnerCertificates");
}

void ProviderPkcs11::DeletePartnerCertificateImpl(const QELBasicString<char>&) {
    NotOffered(L"DeletePartnerCertificate");
}

}  // namespace TolvaneLib
