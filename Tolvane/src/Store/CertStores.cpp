// The certificate stores: what every store does over its enumeration and
// imports, the store over the certificate objects on a PKCS#11 card, and
// the store of certificates held in memory.
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <utility>

#include "GUI/Windows.h"
#include "QELCertMgrc/Objects.h"
#include "QELCrypt2/SignedCms.h"
#include "QELLogging/Log.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"

namespace TolvaneLib {

using QELCrypt2Lib::X509Certificate;
using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using Bytes = QELArray<unsigned char>;

namespace {

// Shared by the lookups in this file that come back empty: no provider, no matching key, no root
// store.
constexpr int kNoObject = 101;
// The card lacks the CA certificate that issued the certificate.
constexpr int kIssuerMissing = 221;

// Null becomes an empty string, because building a string from a null pointer is not allowed.
QELBasicString<char> TextOf(const char* text) {
    return QELBasicString<char>(text ? text : "");
}

// A null provider and one of another kind end in the same error, since dynamic_cast yields null
// for both.
ProviderPkcs11& Pkcs11ProviderOf(IProvider* provider, const wchar_t* operation) {
    auto* pkcs11 = dynamic_cast<ProviderPkcs11*>(provider);
    if (!pkcs11)
        TolvaneException::ThrowAndLog(
            kNoObject,
            QELBasicString<wchar_t>(L"CertStorePkcs11::") + operation + L" provider is not set in this store object!",
            0);
    return *pkcs11;
}

// Whether `root` may be written to the card as the issuer of `der`: a CA
// certificate (basicConstraints cA, RFC 5280 section 4.2.1.9) under whose
// key the certificate's signature verifies. A name and key-identifier
// match alone would let any certificate that copies them onto the card.
bool IsProvenIssuer(const RootCertificate& root, const Bytes& der) {
    const X509Certificate issuer(root.m_der.GetData(), static_cast<long>(root.m_der.GetSize()));
    const X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
    X509* issuerX509 = issuer.GetX509();
    if (!(X509_get_extension_flags(issuerX509) & EXFLAG_CA)) {
        Log::Warning() << L"Supplied root certificate is not a CA certificate; not imported.";
        return false;
    }
    // The key is borrowed from the issuer certificate and must not be freed. X509_verify returns 1
    // for a match, 0 for a mismatch and a negative value on error, so comparing with 1 treats
    // errors as not proven. Only the signature is checked here, not validity dates or the issuer's
    // own chain.
    EVP_PKEY* key = X509_get0_pubkey(issuerX509);
    if (!key || X509_verify(certificate.GetX509(), key) != 1) {
        Log::Warning() << L"Certificate signature does not verify under the supplied root certificate; not imported.";
        return false;
    }
    return true;
}

// The store's provider for an operation that forwards to it; 101 (logged)
// for a store that was made without one.
IProvider& ProviderOf(IProvider* provider, const wchar_t* operation) {
    if (!provider)
        TolvaneException::ThrowAndLog(
            kNoObject,
            QELBasicString<wchar_t>(L"ICertStore::") + operation + L" provider is not set in this store object!", 0);
    return *provider;
}

// Whether `candidate` is a token certificate whose CKA_VALUE is `der`, byte
// for byte: then issuer and serial number are the same without decoding the
// candidate (each decode builds an OpenSSL 3.0 public-key decoder, the
// dearest part of a lookup). Any other candidate is compared decoded.
bool HoldsSameBytes(const ICertificate& candidate, const Bytes& der) {
    const auto* token = dynamic_cast<const CertificatePkcs11*>(&candidate);
    const QELCertMgrc::X509Certificate* object = token ? token->GetTokenObject() : nullptr;
    // Empty input is ruled out first, so two empty values never count as the same certificate.
    // False means only that the shortcut does not apply; the certificates may still be equal.
    return !der.IsEmpty() && object && object->m_value.IsSet() &&
           object->m_value.GetValue().GetVector() == der.GetVector();
}

}  // namespace

// --- ICertStore

ICertStore::ICertStore() : m_provider(nullptr) {}
ICertStore::~ICertStore() = default;

// Issuers are turned into PEM because the text overload, which does the filtering, hands PEM to
// CheckIssuer.
CertList ICertStore::EnumerateCerts(const qelstd::QELVector<X509Certificate>& issuers) {
    TextList pems;
    for (const X509Certificate& issuer : issuers)
        pems.Add(issuer.ExportPEM());
    return EnumerateCerts(pems);
}

// Keeps the certificates that at least one of the issuers matches, in their enumerated order. An
// empty issuer list gives an empty result, not the whole store.
CertList ICertStore::EnumerateCerts(const TextList& issuerPems) {
    CertList all = EnumerateCerts();
    Log::Debug() << L"Starting filter certificates by inputed issuers. Cert count is " << all.size()
                 << L" issures count is " << issuerPems.size() << L".";
    CertList found;
    for (std::unique_ptr<ICertificate>& certificate : all) {
        for (const QELBasicString<char>& pem : issuerPems) {
            if (certificate->CheckIssuer(pem.c_str())) {
                // The list entry is null after the move, so the break is required: testing the
                // next issuer would dereference it. It also keeps a certificate from being added
                // twice when two issuers match.
                found.Add(std::move(certificate));
                break;
            }
        }
    }
    Log::Info() << L"By issuers found " << found.size() << L" certificates.";
    return found;
}

CertList ICertStore::EnumerateValidCerts(const TextList& issuerPems) {
    CertList certs = EnumerateCerts(issuerPems);
    FilterValidCerts(certs);
    return certs;
}

CertList ICertStore::EnumerateValidCerts() {
    CertList certs = EnumerateCerts();
    FilterValidCerts(certs);
    return certs;
}

// Looks for the same certificate by bytes, then by issuer and serial number. The match is moved
// out of the temporary enumeration and belongs to the caller; null means not found.
std::unique_ptr<ICertificate> ICertStore::FindCertificate(const X509Certificate& certificate) {
    const std::string serial = certificate.GetSerialNumberStringDec();
    const Bytes der = certificate.Export();
    for (std::unique_ptr<ICertificate>& candidate : EnumerateCerts()) {
        if (HoldsSameBytes(*candidate, der) ||
            candidate->GetParsedCertificate().Compare(X509Certificate::cptCompareIssuerAndSerial, certificate)) {
            Log::Debug() << L"Certificate (" << serial.c_str() << L") was found.";
            return std::move(candidate);
        }
    }
    Log::Debug() << L"Certificate (" << serial.c_str() << L") can not be found!";
    return nullptr;
}

// The caller has already chosen the key, which must not be null. No search for the key or the
// issuer takes place, and the root files are ignored.
void ICertStore::ImportCertificate(const char* pem, const TextList&, IPrivateKey* key) {
    const Bytes der = CertificatesTools::PemToDer(TextOf(pem));
    key->ImportCertificate(der);
}

// Stores the certificate with its key if the provider finds one, otherwise as a partner
// certificate. If the card reports that the issuer is missing, the issuer is written and the
// import is tried once more.
void ICertStore::ImportCertificate(const char* pem, const TextList& rootFiles, bool) {
    const QELBasicString<char> text = TextOf(pem);
    const Bytes der = CertificatesTools::PemToDer(text);
    const KeyPtr key = ProviderOf(m_provider, L"ImportCertificate").GetKeyByCert(der);
    // The issuer is looked up before the first attempt, so an exception from this lookup stops the
    // import even where the issuer would not have been needed.
    const RootCertificate issuer = CertificatesTools::GetIssuerCertificate(der, rootFiles);
    // Captures by reference, so the first try and the repeat use the same key and the same bytes.
    auto import = [&] {
        if (key)
            key->ImportCertificate(der);
        else
            ImportPartnerCertificate(text.c_str());
    };
    try {
        import();
    } catch (const TolvaneException& e) {
        // Only error 221 leads to a repeat; the bare throw passes any other exception on
        // unchanged. The second import runs outside the try block, so a further failure reaches
        // the caller instead of looping.
        if (e.GetErrorNumber() != kIssuerMissing)
            throw;
        ImportRootCertificate(issuer);
        import();
    }
}

// Imports the certificates of the message one by one, without root files. An exception ends the
// loop, and those already imported stay.
void ICertStore::ImportCertificatePkcs7(const char* base64) {
    Log::Debug() << L"ICertStore::ImportCertificatePkcs7";
    const Bytes der = CertificatesTools::Base64ToDer(TextOf(base64));
    QELCrypt2Lib::SignedCms cms;
    cms.Decode(der);
    for (const X509Certificate& certificate : cms.GetCertificates())
        ImportCertificate(certificate.ExportPEM().c_str(), TextList(), false);
}

void ICertStore::ImportPartnerCertificate(const char* pem) {
    ProviderOf(m_provider, L"ImportPartnerCertificate").ImportPartnerCertificate(TextOf(pem));
}

void ICertStore::ImportRootCertificates(const TextList& rootFiles) {
    for (const RootCertificate& root : CertificatesTools::ConvertRootCertificates(rootFiles))
        ImportRootCertificate(root);
}

// A request carries only the public key, so the matching private key is found by the hash of that
// key. The request is stored through the key object, which is why a missing key is an error.
void ICertStore::ImportRequest(const QELBasicString<char>& requestPem) {
    const Bytes hash = CertificatesTools::GetPublicKeyHashFromRequest(requestPem);
    const KeyPtr key = ProviderOf(m_provider, L"ImportRequest").GetKeyByPubKeyHash(hash);
    if (!key)
        TolvaneException::Throw(kNoObject, L"No corresponding key was found to the request.", 0);
    key->ImportRequest(requestPem);
}

// A certificate that is not in the store is no error; the call then does nothing.
void ICertStore::DeleteCertificate(const char* pem) {
    const X509Certificate certificate(pem);
    if (std::unique_ptr<ICertificate> found = FindCertificate(certificate))
        found->DeleteCertificate();
}

void ICertStore::DeleteRootCertificate(const char* pem) {
    ProviderOf(m_provider, L"DeleteRootCertificate").DeleteRootCertificate(TextOf(pem));
}

std::unique_ptr<ICertificate> ICertStore::SelectCertificateDialog() {
    CertList certs = EnumerateCerts();
    qelstd::QELVector<Bytes> ders;
    for (const std::unique_ptr<ICertificate>& certificate : certs)
        ders.Add(certificate->Export());
    // The dialog's index refers to ders, which was filled in the order of certs, so it is valid
    // for both lists. A negative index means nothing was chosen.
    const int index = TolvanePrivat::SelectCertificate(ders);
    if (index < 0)
        return nullptr;
    // Ownership is taken before the entry is removed; the other way round, the certificate would
    // be destroyed with its slot.
    std::unique_ptr<ICertificate> chosen = std::move(certs.GetAt(static_cast<size_t>(index)));
    certs.RemoveAt(static_cast<size_t>(index));
    return chosen;
}

// Goes through the store and removes what has reached the given expiry threshold. deleteContainers
// takes precedence: if it is set, the key is deleted and rootStore has no effect. Otherwise
// rootStore decides between the provider's root deletion and the certificate's own.
void ICertStore::DelExpCerts(int days, bool rootStore, bool deleteContainers) {
    for (std::unique_ptr<ICertificate>& certificate : EnumerateCerts()) {
        const time_t now = std::time(nullptr);
        const int expiredDays =
            Utils::DiffTime(static_cast<time_t>(certificate->GetParsedCertificate().GetNotAfter()), now);
        // The limit itself counts as reached: with days at 30, a difference of 29 is skipped and
        // 30 is processed.
        if (expiredDays < days)
            continue;
        if (deleteContainers) {
            std::unique_ptr<IPrivateKey> key = certificate->GetPrivateKey();
            // A certificate without a private key ends the whole run here. Deletions made in
            // earlier rounds are not undone.
            if (!key)
                TolvaneException::ThrowAndLog(kNoObject,
                                              L"ICertStore::DeleteContsWithExpiredCerts failed to GetPrivateKey for "
                                              L"cert with IdString: [" +
                                                  Utils::MultiByte2QELStringW(certificate->GetIdString(), "UTF-8") +
                                                  L"]",
                                              0);
            // Declining keeps only this key; the loop goes on with the next certificate.
            if (TolvanePrivat::ConfirmContainerDeletion(key->GetName()))
                key->DeleteKey();
        } else if (rootStore) {
            DeleteRootCertificate(certificate->ExportPEM().c_str());
        } else {
            certificate->DeleteCertificate();
        }
    }
}

// Moves the unexpired certificates into a new list, leaving null entries behind in the old one.
// Replacing the old list then destroys the expired ones, so pointers to them must not be kept
// across this call.
void ICertStore::FilterValidCerts(CertList& certs) {
    const size_t before = certs.size();
    CertList valid;
    for (std::unique_ptr<ICertificate>& certificate : certs)
        if (!certificate->IsExpired())
            valid.Add(std::move(certificate));
    certs = std::move(valid);
    Log::Info() << L"From " << before << L" certs are " << certs.size() << L" valid.";
    Log::Debug() << L"Successfuly removed invalid certificates.";
}

// Gives null whatever the flag, so callers must test the result before using it.
std::unique_ptr<ICertStore> ICertStore::GetUserSystemStore(bool) {
    return nullptr;
}

std::unique_ptr<ICertStore> ICertStore::GetOtherSystemStore(bool) {
    return nullptr;
}

// --- CertStorePkcs11

CertStorePkcs11::CertStorePkcs11(bool rootStore) : m_rootStore(rootStore) {}
CertStorePkcs11::~CertStorePkcs11() = default;

// The flag set at construction decides whether the store shows the card's CA certificates or its
// user certificates.
CertList CertStorePkcs11::EnumerateCerts() {
    Log::Debug() << L"CertStorePkcs11::EnumerateCerts";
    ProviderPkcs11& provider = Pkcs11ProviderOf(m_provider, L"EnumerateCerts");
    return provider.GetAllCerts(m_rootStore ? ProviderPkcs11::CaCerts : ProviderPkcs11::UserCerts);
}

// Writes a certificate to the card beside its key. Unlike the general store, it requires the key
// and never falls back to a partner import. It also tries to add the issuer beforehand rather than
// after an error 221.
void CertStorePkcs11::ImportCertificate(const char* pem, const TextList& rootFiles, bool) {
    Log::Debug() << L"CertStorePkcs11::ImportCertificate";
    ProviderPkcs11& provider = Pkcs11ProviderOf(m_provider, L"ImportCertificate");
    const Bytes der = CertificatesTools::PemToDer(TextOf(pem));
    const KeyPtr key = provider.GetKeyByCert(der);
    if (!key)
        TolvaneException::ThrowAndLog(kNoObject, L"Can not found corresponding key!", 0);
    std::unique_ptr<ICertStore> rootStore = provider.GetRootCertStore();
    if (!rootStore)
        TolvaneException::ThrowAndLog(kNoObject, L"Can not open root store!", 0);

    bool issuerOnCard = false;
    // An issuer already on the card makes both the search through the root files and the second
    // write unnecessary.
    for (const std::unique_ptr<ICertificate>& ca : rootStore->EnumerateCerts()) {
        if (ICertificate::CheckIssuer(der, ca->Export())) {
            issuerOnCard = true;
            break;
        }
    }
    if (!issuerOnCard) {
        // Adding the issuer is optional. A failure to find, check or write it is logged and
        // swallowed, and the certificate itself is still imported below.
        try {
            const RootCertificate issuer = CertificatesTools::GetIssuerCertificate(der, rootFiles);
            // An empty PEM means the root files held no issuer. Testing it first keeps
            // IsProvenIssuer from decoding an empty certificate.
            if (!issuer.m_pem.empty() && IsProvenIssuer(issuer, der))
                ImportRootCertificate(issuer);
        } catch (const qelstd::QELException& e) {
            Log::Warning() << e.ToString();
        } catch (...) {
            Log::Error() << L"Unspecified error occured wihle importing root certificate!";
        }
    }
    // Stands outside the try block, so a failure to store the certificate itself does reach the
    // caller.
    key->ImportCertificate(der);
}

void CertStorePkcs11::ImportRootCertificate(const RootCertificate& root) {
    Log::Debug() << L"CertStorePkcs11::ImportRootCertificate";
    Pkcs11ProviderOf(m_provider, L"ImportRootCertificate").ImportRootCertificate(root);
}

// --- CertStoreMemory

CertStoreMemory::CertStoreMemory() = default;
CertStoreMemory::~CertStoreMemory() = default;

// Hands out copies. Callers such as FindCertificate and FilterValidCerts move entries out of the
// list, which leaves m_certificates intact.
CertList CertStoreMemory::EnumerateCerts() {
    CertList certs;
    for (const CertificateMemory& certificate : m_certificates)
        certs.Add(std::make_unique<CertificateMemory>(certificate));
    return certs;
}

// Root files and the flag are not used, and no key is looked up. There is no test for duplicates:
// importing the same PEM twice gives two entries.
void CertStoreMemory::ImportCertificate(const char* pem, const TextList&, bool) {
    const X509Certificate certificate(pem);
    m_certificates.emplace_back(certificate, nullptr);
}

// Root certificates go into the same list as the others, so EnumerateCerts returns both kinds
// together. The PEM form is read here, so m_pem must be filled.
void CertStoreMemory::ImportRootCertificate(const RootCertificate& root) {
    const X509Certificate certificate(root.m_pem.c_str());
    m_certificates.emplace_back(certificate, nullptr);
}

void CertStoreMemory::Add(const CertificateMemory& certificate) {
    m_certificates.push_back(certificate);
}

}  // namespace TolvaneLib
