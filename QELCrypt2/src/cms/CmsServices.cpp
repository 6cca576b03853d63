// The stored SignedData layout, and the services that the signing family
// takes from other parts of the crypto library: the signer's chain and the
// failure that a card-backed key parked during OpenSSL's signing call. The
// card key's context lives in the ex-data of its legacy RSA or EC_KEY,
// whose accessors are deprecated in OpenSSL 3.0.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "cms/CmsInternal.h"

namespace QELCrypt2Privat {

bool ReadSignedDataLayout(const DerWalker& der, SignedDataLayout& layout) {
    std::vector<DerElement> top;
    if (!der.Root(layout.contentInfo) || layout.contentInfo.tag != 0x30 || !der.Children(layout.contentInfo, top) ||
        top.size() != 2 || top[0].tag != 0x06 || top[1].tag != 0xA0)
        return false;
    layout.explicitContent = top[1];
    std::vector<DerElement> inner;
    if (!der.Children(layout.explicitContent, inner) || inner.size() != 1 || inner[0].tag != 0x30)
        return false;
    layout.signedData = inner[0];
    // version, digestAlgorithms, encapContentInfo, [0] certificates, [1]
    // crls, signerInfos
    std::vector<DerElement> fields;
    if (!der.Children(layout.signedData, fields) || fields.size() < 4 || fields[0].tag != 0x02 ||
        fields[1].tag != 0x31 || fields[2].tag != 0x30 || fields.back().tag != 0x31)
        return false;
    layout.version = fields[0];
    layout.certificates.reset();
    layout.crls.reset();
    for (size_t i = 3; i + 1 < fields.size(); ++i) {
        if (fields[i].tag == 0xA0 && !layout.certificates && !layout.crls)
            layout.certificates = fields[i];
        else if (fields[i].tag == 0xA1 && !layout.crls)
            layout.crls = fields[i];
        else
            return false;
    }
    layout.signerInfos = fields.back();
    return der.Children(layout.signerInfos, layout.signers);
}

std::wstring Widen(const char* text) {
    std::wstring wide;
    for (const char* p = text ? text : ""; *p; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}

std::vector<QELCrypt2Lib::X509Certificate> BuildSignerChain(const QELCrypt2Lib::SignerCms&) {
    QELCrypt2Lib::CryptException::Throw(180, L"SignedCms - certificate chains cannot be built yet");
}

namespace {

// The exception store that a card-backed key's OpenSSL key names; null for
// other keys.
QELCrypt2Lib::QELExceptionStore* ParkedStoreOf(EVP_PKEY* key) {
    using QELCrypt2Lib::CryptKey;
    if (!key)
        return nullptr;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        const RSA* rsa = EVP_PKEY_get0_RSA(key);
        const int index = QELCrypt2Lib::CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataExceptionStore);
        return rsa && index >= 0 ? static_cast<QELCrypt2Lib::QELExceptionStore*>(RSA_get_ex_data(rsa, index)) : nullptr;
    }
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
        const int index = QELCrypt2Lib::CryptKeyEC::GetExDataIndex(CryptKey::cptExDataExceptionStore);
        return ec && index >= 0 ? static_cast<QELCrypt2Lib::QELExceptionStore*>(EC_KEY_get_ex_data(ec, index))
                                : nullptr;
    }
    return nullptr;
}

}  // namespace

void RethrowCardFailure(const QELCrypt2Lib::X509Certificate& certificate) {
    const QELCrypt2Lib::CryptKey* key = certificate.GetPrivateKey();
    if (!key || !key->IsCardBacked())
        return;
    if (const QELCrypt2Lib::QELExceptionStore* store = ParkedStoreOf(key->GetEVP_PKEY()))
        store->ReThrow();
}

}  // namespace QELCrypt2Privat
