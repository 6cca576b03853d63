#pragma once
// TolvaneLib::IPrivateKey: one key container of a provider, whose private
// half stays on the card. Providers hand keys out under shared ownership
// and keep them in their key cache (IProvider.h); certificates refer to
// them. The interface implements what every key does the same way: names
// and key specs, exports over the concrete key's OpenSSL keys, the
// public-key hash, a crypto-library key that signs through the card, CMS
// signing with the user's confirmation and certificate import that makes
// room on a full card. The concrete key (PrivateKeyPkcs11) supplies the rest.
#include <cstdint>
#include <memory>

#include "QELCrypt2/CryptArray.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct evp_pkey_st;

namespace QELCrypt2Lib {
class CryptKey;
class X509Certificate;
}  // namespace QELCrypt2Lib

namespace TolvaneLib {

// What a key is for (its key spec), a bit set. 4 has no name: SetKeySpec
// stores it as Sign, and the eSign tests count it, like ESign, as an eSign
// bit. 0: not determined yet.
enum KeyFlags : int {
    Sign = 0x01,
    SignDecrypt = 0x02,
    ESign = 0x08,        // qualified eSign key
    Sign_QELAPP = 0x10,  // signing key of the authority's own card application
};

class TOLVANE_EXPORT IPrivateKey {
public:
    enum KeyGenerateAlgorithms { Unknown = 0, RSA = 1, ECC = 2 };
    // The key family whose free eSign slots are counted.
    enum KeyType { RSA_Any = 0, RSA_4096 = 1, ECC_Any = 2 };

    IPrivateKey();
    virtual ~IPrivateKey();
    IPrivateKey(const IPrivateKey&) = delete;
    IPrivateKey& operator=(const IPrivateKey&) = delete;

    // Deletes the key pair from the card.
    virtual void DeleteKey() = 0;
    virtual std::unique_ptr<IPrivateKey> Clone() = 0;
    // The container part of the full container name (Utils::SplitFullContainerName).
    virtual qelstd::QELBasicString<wchar_t> GetName();
    // The same as GetName().
    virtual qelstd::QELBasicString<wchar_t> GetKeyID();
    virtual KeyFlags GetKeySpec();
    // GetKeySpec().
    virtual KeyFlags GetKeySpecExtended();
    // Stores the flags; the value 4 is folded into Sign (12 becomes 9).
    virtual void SetKeySpec(KeyFlags flags);
    virtual bool IsSignatureKey();  // the key spec contains Sign
    virtual bool IsEsignKey() = 0;
    virtual bool IsEncryptionKey();  // the key spec contains SignDecrypt
    virtual int GetKeySize() = 0;    // bits
    virtual KeyGenerateAlgorithms GetAlg();
    // The signature of a digest made with the private half. `hashName` is a
    // name of gHashIDs (OpenSSL_Utils.h), `padding` OpenSSL's RSA padding.
    virtual void SignData(const qelstd::QELBasicString<char>& hashName, int padding,
                          const qelstd::QELArray<unsigned char>& digest,
                          qelstd::QELArray<unsigned char>& signature) = 0;
    // CMS SignedData (RFC 5652) of `data` with the content attached, signed
    // through the card: the digest is the one of the certificate's
    // signature algorithm (210 "Unsupported sign algorithm" when it has
    // none), RSASSA-PSS for an RSA key and padding 6, PKCS#1 v1.5 otherwise.
    // The user confirms first (SignConfirmDialog, DialogHooks.h); a refusal
    // is 224 "User canceled sign operation.". The certificate keeps the
    // crypto-library key attached (GetCryptKey), which refers to this key.
    virtual qelstd::QELArray<unsigned char> CmsSign(QELCrypt2Lib::X509Certificate& certificate,
                                                    const qelstd::QELArray<unsigned char>& data, int padding);
    // The public key as a new OpenSSL key owned by the caller.
    virtual evp_pkey_st* GetPublicEVP_PKEY() = 0;
    // A software copy of the key pair, owned by the caller, where the token
    // lets the private half out (213 otherwise).
    virtual evp_pkey_st* GetPrivateEVP_PKEY() = 0;
    // DER of the private key: PKCS#1 RSAPrivateKey or SEC 1 ECPrivateKey
    // (101 "Error while getting key from openssl EVP_PKEY!" for anything
    // else); a buffer that is wiped when released.
    virtual QELCrypt2Lib::CryptArray GetPrivateKey();
    // GetPrivateKey() as PEM ("RSA PRIVATE KEY" / "EC PRIVATE KEY", lines of
    // 76 characters, LF, no final LF); empty for another algorithm. The
    // text holds the secret: the caller wipes it.
    virtual qelstd::QELBasicString<char> GetPrivateKeyPEM();
    // SHA-1 of the subjectPublicKey bits of the key's SubjectPublicKeyInfo
    // (RFC 5280 section 4.2.1.2, method 1); empty without a public key.
    virtual qelstd::QELArray<unsigned char> GetPublicKeyHash();
    // A crypto-library key over the public key whose private operations
    // call this key's SignData; owned by the caller, and not to be used after
    // this key is gone. 102 "Unknown key supplied." for a key that is
    // neither RSA nor EC.
    virtual std::unique_ptr<QELCrypt2Lib::CryptKey> GetCryptKey();
    // The card-information request attribute of a card-information record
    // (the card-management product's CKA_CARD_INFO): 58 bytes of format
    // 0x2A01 give 1.3.6.1.4.1.97531.4.1 with a QEL_SMART_CARD_INFO; 44 bytes
    // or more (not 58) of format 0x2A02 or 0x2A03 give .4.8 or .4.10 with a
    // QEL_SMART_CARD_INFO_QSCD. The OID is set before the value is built.
    // TolvaneException 212 for any other record or when the value cannot be
    // built or encoded.
    static void GetAttributeSmartCardInfo(const qelstd::QELArray<unsigned char>& record,
                                          qelstd::QELBasicString<char>& oid, qelstd::QELArray<unsigned char>& value);
    // The card-information request attribute (OID and DER value).
    virtual void GetAttributeSmartCardInfo(qelstd::QELBasicString<char>& oid,
                                           qelstd::QELArray<unsigned char>& value) = 0;
    // The key-origin attribute of an eOP card; here nothing: both outputs
    // stay as they are.
    virtual void GetAttribute_eOPCardKOVData(qelstd::QELBasicString<char>& oid, qelstd::QELArray<unsigned char>& value);
    // DER of the key's certificate; TolvaneException 220 when it has none.
    virtual qelstd::QELArray<unsigned char> GetCorrespondingCert() = 0;
    // GetCorrespondingCert() gives a non-empty DER; a TolvaneException from
    // it counts as false, other exceptions pass.
    virtual bool HasCert();
    // Writes the certificate beside the key (ImportCertificateImpl). On a
    // full card (229) the automatic deletion (AutomaticDeletion.h, before
    // an import) runs once, and when it deleted something the import is
    // tried once more; otherwise the first 229 comes back.
    virtual void ImportCertificate(const qelstd::QELArray<unsigned char>& der);
    virtual void DeleteCorrespondingCert() = 0;
    virtual void ImportRequest(const qelstd::QELBasicString<char>& request) = 0;
    // 210 "This function is not supported by this provider." (not logged).
    virtual qelstd::QELBasicString<char> ExportRequest();
    virtual void DeleteRequest();
    virtual qelstd::QELBasicString<wchar_t> GetProviderName() const;
    virtual int16_t GetProviderType() const;
    virtual void SetAsDefaultContainer();
    // False; `out` stays as it is.
    virtual bool GetPublicKeyBlobStruc(qelstd::QELArray<unsigned char>& out);
    // Writes the certificate on the token beside the key; 229 on a full card.
    virtual void ImportCertificateImpl(const qelstd::QELArray<unsigned char>& der) = 0;

    // The name equals GetName(), else GetKeyID() (exact), and the flags
    // match the key spec (IsKeySpecMatche).
    bool Equals(const qelstd::QELBasicString<wchar_t>& name, KeyFlags flags);
    bool IsKeySpecMatche(KeyFlags flags);
    // a and b share one of 1, 2, 4, 8, 0x10, or are equal (0 matches only 0).
    static bool IsKeySpecMatche(KeyFlags a, KeyFlags b);
    bool IsRSA();
    bool IsECC();

protected:
    int m_keySpec;                                        // KeyFlags, 0 until determined
    qelstd::QELBasicString<wchar_t> m_fullContainerName;  // plain or "\\.\reader\container"
    qelstd::QELBasicString<wchar_t> m_providerName;
    int16_t m_providerType;
    int m_algorithm;  // KeyGenerateAlgorithms
    int m_certState;  // -1 not looked up, 1 has a certificate, 0 none
    qelstd::QELArray<unsigned char> m_certCache;
    qelstd::QELBasicString<wchar_t> m_readerName;
};

}  // namespace TolvaneLib
