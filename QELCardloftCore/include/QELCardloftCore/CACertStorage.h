#pragma once
// The host-side store of CA certificates that the Starcos 3.7 card class
// presents as the card's root certificates: a system list, installed on the
// machine and signed by signer 1 or 2, followed by a user list that the
// store itself writes and signs as signer 3.
//
// List file ("QELSIG1" file): magic "QELSIG1" (7 bytes), signer name (20
// bytes, space padded), key id (40 upper-case hexadecimal characters),
// signature length L (unsigned 32-bit little-endian), the signature (RSA
// PKCS#1 v1.5 over the SHA-256 of the body), then the body: a JSON array of
// objects whose member "pem" holds one certificate's PEM text.
//
// Files: $HOME/.config/QEL/CA_Certificates.qef (system list, per user),
// org.tolvane.CA_Certificates.qef in the system settings folder (system
// list, machine-wide), $HOME/.config/QEL/User_CA_Certificates.qef (user
// list).
//
// Keys: the signers' key ids and public keys (PKCS#1 RSAPublicKey DER in
// base64) and signer 3's private key (PKCS#1 RSAPrivateKey DER in base64)
// are the keys CACertStorage:Signer1KeyId, Signer1PublicKey, Signer2KeyId,
// Signer2PublicKey, Signer3KeyId, Signer3PublicKey and Signer3PrivateKey of
// the card core's system settings file only (a user's own settings must not
// decide which lists count as system lists). The settings reader refuses a
// file with a line longer than 1023 characters, so the private key's text
// (about 1600 characters) is given in parts: Signer3PrivateKey,
// Signer3PrivateKey2, Signer3PrivateKey3 ..., joined up to the first
// missing part. Absent there, the build's
// defaults apply, which are empty. They are read at every Reload, the
// private key at every signing. Without keys every list is refused
// (warning 1) and nothing is written (error 3).
//
// The store has no lock; the host serialises its calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

class CardCertificate;
class CardCertificateRecord;
class Certificate;

namespace CACertStorage {

using Der = std::basic_string<unsigned char>;

enum CertStoreType : int32_t { SystemStore = 0, UserStore = 1 };

// Last error.
constexpr int32_t kErrorNone = 0;
constexpr int32_t kErrorSign = 3;               // signing the user list failed
constexpr int32_t kErrorCertificate = 5;        // a certificate does not parse
constexpr int32_t kErrorSystemCertificate = 6;  // the certificate to delete is a system one
constexpr int32_t kErrorNotFound = 7;           // the certificate to delete is not held
// Last warning.
constexpr int32_t kWarningNone = 0;
constexpr int32_t kWarningFile = 1;       // missing, short, or another magic, signer or key id
constexpr int32_t kWarningSignature = 2;  // the signature does not verify
constexpr int32_t kWarningJson = 4;       // the verified body is no list of {"pem": text}
constexpr int32_t kWarningDropped = 8;    // the user list repeated system certificates

class QELCARDLOFTCORE_EXPORT CACertStorage {
public:
    // Builds the three paths from HOME (else the password database's home)
    // and the system settings folder, then Reload.
    CACertStorage();
    ~CACertStorage();
    CACertStorage(const CACertStorage&) = delete;
    CACertStorage& operator=(const CACertStorage&) = delete;

    // Rebuilds the store: the system list (per-user file then machine-wide
    // file, signer 1 then 2 on each; every failed attempt overwrites the
    // last warning), then the user list (signer 3). A certificate that does
    // not parse empties the whole store (error 5). When the user list held
    // system certificates (warning 8) it is written again without them.
    void Reload();
    // Appends the certificates of one verified body. An empty body adds
    // nothing; a body that is not JSON, or whose root is not an array,
    // gives warning 4; an element that is not an object with a string
    // "pem" gives warning 4 and is skipped. A certificate already held
    // below the system count is skipped (warning 8); one that does not
    // parse stops the load (error 5).
    void LoadCertsFromJSON(const std::string& body);
    // The verified body of the system or the user list; empty when none
    // verifies.
    std::string GetVerifiedCACertsJSON(CertStoreType type);
    // The body of one file verified against one signer; empty on failure
    // (warning 1 or 2).
    std::string GetVerifiedCACertsJSON(const std::string& path, const std::string& signerName, const std::string& keyId,
                                       const std::string& publicKey);
    // Writes the certificates after the system count as the user list,
    // signed. The file is replaced whole (a new file renamed over it), so a
    // failed write leaves the former list; failures of the write are not
    // reported, a failed signing is error 3.
    void CommitUserCACerts();
    // The whole file image for `body`, signed by signer 3; empty, with error
    // 3, when signing fails.
    Der Sign(const std::string& body);

    size_t Size() const { return m_certificates.size(); }
    size_t GetSystemCount() const { return m_systemCount; }
    // Owned by the store, valid until the next reload. Back and the index
    // accessors throw std::out_of_range for an empty store or an index not
    // below Size().
    Certificate* Back() const;
    Certificate* GetCACert(size_t index) const;
    std::unique_ptr<CardCertificate> GetCACertAsCardCertificate(size_t index) const;
    std::string GetCACertAsPEM(size_t index) const;
    Der GetCACertAsDER(size_t index) const;

    // DER to PEM text (empty when the DER is no certificate); the first
    // certificate of a PEM text to DER (empty when it holds none).
    static std::string Der2pem(const Der& der);
    static Der Pem2der(const std::string& pem);

    // Appends the certificate to the user list, writes it and reloads;
    // error 5, with nothing changed, when it does not parse.
    void AddCACert(const Der& der);
    // Removes the record's certificate from the user list, writes it and
    // reloads; error 6 for a system certificate, 7 for one not held (also
    // for a null record or one without a certificate).
    void DeleteCACertificate(CardCertificateRecord* record);
    // The index of the last entry with these DER bytes; Size() when absent.
    size_t GetindexOfDER(const Der& der) const;
    // Not a system certificate (also true when not held).
    bool isDeletable(const Der& der) const;

    int32_t GetLastError() const { return m_lastError; }
    int32_t GetLastWarning() const { return m_lastWarning; }

private:
    static std::unique_ptr<Certificate> CertificateOfPem(const std::string& pem);
    struct Signer {
        std::string keyId;
        std::string publicKey;
        std::string name;
    };
    void ReadSignerKeys();
    void Clear();
    Certificate& At(size_t index) const;

    Signer m_signers[3];
    std::string m_systemPathHome;
    std::string m_systemPathMachine;
    std::string m_userPath;
    std::vector<std::unique_ptr<Certificate>> m_certificates;
    uint32_t m_systemCount;
    int32_t m_lastError;
    int32_t m_lastWarning;
};

}  // namespace CACertStorage

// The process-wide store, built and loaded at the first call (not when the
// library is loaded: loading reads and may write files under HOME).
QELCARDLOFTCORE_EXPORT CACertStorage::CACertStorage* GetCACertStorage();

}  // namespace Cardloft::Core
