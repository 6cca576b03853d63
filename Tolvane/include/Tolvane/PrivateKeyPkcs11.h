#pragma once
// TolvaneLib::PrivateKeyPkcs11: a key pair on a PKCS#11 token, represented
// by its public-key object. The private-key object is not kept: it is found
// again by the public key's CKA_ID whenever it is needed (ProviderPkcs11).
// The key is usable while the token session in which its public-key object
// was read lasts; the provider's object tracker clears it when another card
// becomes current, and DeleteKey clears it too. Names, key ID and key spec
// keep the values read before.
#include <memory>

#include "Tolvane/IPrivateKey.h"
#include "Tolvane/Pkcs11Object.h"
#include "Tolvane/TolvaneExport.h"

namespace QELCertMgrc {
class PublicKey;
}

namespace TolvaneLib {

class ProviderPkcs11;

class TOLVANE_EXPORT PrivateKeyPkcs11 : public IPrivateKey, public Pkcs11Object {
public:
    // The name is the object's CKA_LABEL (when the token reports one), else
    // the key ID: CKA_ID in lower-case hex. An object without CKA_ID throws
    // QELCertMgrc::Exceptions::InvalidOperation. `cardRecord` is the key's
    // card-information or key-origin record, when known.
    PrivateKeyPkcs11(ProviderPkcs11& provider, std::unique_ptr<QELCertMgrc::PublicKey> publicKey,
                     qelstd::QELArray<unsigned char> cardRecord);
    // A key over a public-key object that another key of the same session
    // read (shared), whose key spec is known: nothing is read from the token.
    PrivateKeyPkcs11(ProviderPkcs11& provider, std::shared_ptr<QELCertMgrc::Object> publicKey, KeyFlags keySpec);
    ~PrivateKeyPkcs11() override;

    // Both halves deleted from the token; the key is not valid afterwards.
    void DeleteKey() override;
    // A new tracked key over a fresh copy of the public-key object, with
    // this key's key spec and no card record.
    std::unique_ptr<IPrivateKey> Clone() override;
    qelstd::QELBasicString<wchar_t> GetKeyID() override;
    // From the token: ESign for the vendor attribute CKA_ESIGN, Sign_QELAPP
    // for CKA_QELAPP, SignDecrypt for CKA_ENCRYPT, Sign for CKA_VERIFY. Kept
    // once it is not 0.
    KeyFlags GetKeySpec() override;
    bool IsEsignKey() override;
    // The RSA modulus length; 210 for other keys.
    int GetKeySize() override;
    // RSA for CKK_RSA, ECC for CKK_EC, Unknown otherwise.
    KeyGenerateAlgorithms GetAlg() override;
    void SignData(const qelstd::QELBasicString<char>& hashName, int padding,
                  const qelstd::QELArray<unsigned char>& digest, qelstd::QELArray<unsigned char>& signature) override;
    evp_pkey_st* GetPublicEVP_PKEY() override;
    // Logs in, finds the private half, logs out. No private half: 205; a
    // sensitive one: 213. The numbers pass through wiped buffers only.
    evp_pkey_st* GetPrivateEVP_PKEY() override;
    // The request attribute of the key's card-information record, on the
    // card-management product's module only (else 212). The record given at
    // generation, else read once from the private-key object in a login of
    // its own without PIN-pad notice; kept with the key.
    void GetAttributeSmartCardInfo(qelstd::QELBasicString<char>& oid, qelstd::QELArray<unsigned char>& value) override;
    // The eOP key-origin data as it is, under its OID, for an eOP card in
    // the eOP module only (else 212); read and kept as the record above.
    // 212 when the token has none (the OID is set by then).
    void GetAttribute_eOPCardKOVData(qelstd::QELBasicString<char>& oid,
                                     qelstd::QELArray<unsigned char>& value) override;
    // The DER of the certificate with the key's CKA_ID (cached); 220 when
    // there is none.
    qelstd::QELArray<unsigned char> GetCorrespondingCert() override;
    // Deletes the key's certificate from the token when there is one; 205
    // when the key is no longer valid.
    void DeleteCorrespondingCert() override;
    // 226: requests are not kept on PKCS#11 tokens.
    void ImportRequest(const qelstd::QELBasicString<char>& request) override;
    // 210 (101 for an RSA key whose object is no RSA public key).
    bool GetPublicKeyBlobStruc(qelstd::QELArray<unsigned char>& out) override;
    // A CKO_CERTIFICATE object (CKA_TOKEN, CKA_VALUE, CKA_SUBJECT, and the
    // key's CKA_ID where the module does not bind it itself); nothing when
    // the token already holds the certificate. 229 on a full card.
    void ImportCertificateImpl(const qelstd::QELArray<unsigned char>& der) override;

    // The name listings give a key that has neither label nor CKA_ID.
    void SetFullContainerName(const qelstd::QELBasicString<wchar_t>& name) { m_fullContainerName = name; }
    QELCertMgrc::PublicKey* GetPublicKeyObject() const;
    const qelstd::QELArray<unsigned char>& GetCardRecord() const { return m_cardRecord; }
    ProviderPkcs11& GetProvider() const { return m_provider; }

private:
    // Names and KeySpec from the public-key object (KeySpec read from the
    // token unless known).
    void Describe();

    ProviderPkcs11& m_provider;
    qelstd::QELArray<unsigned char> m_cardRecord;
    qelstd::QELBasicString<wchar_t> m_keyID;
};

}  // namespace TolvaneLib
