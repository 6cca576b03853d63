#pragma once
// Old-certificate deletion: the certificates, keys and containers of a card
// that may be deleted, the rules that decide it per user profile, and the
// controller that loads them from one provider.
//
// Profiles (GlobalOpts): 3 selects the default rules (CertDefaultImpl,
// KeyDefaultImpl), 1 and 2 the bank customer's rules (CertBrixImpl,
// KeyBrixImpl); under any other profile nothing is deleted.
//
// Objects keep raw pointers to the controller, to the keys and certificates
// of its lists and to the provider; the controller outlives them within one
// run. The Delete operations never throw: failures are logged and count 0.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/TolvaneExport.h"
#include "Tolvane/TranslationsGUI.h"
#include "qelstd/QELString.h"

namespace QELDeleteOldCertLibNS {

class DeleteCert;

class TOLVANE_EXPORT IObjectToDelete {
public:
    IObjectToDelete(bool legacyStore, DeleteCert* ctx);
    virtual ~IObjectToDelete();

    // May be deleted without asking the user (the automatic window).
    virtual bool CanBeAutoDeleted() = 0;
    // May be chosen by the user (the choice window).
    virtual bool CanBeDeleted() = 0;
    // Deletes on the card; the number of objects deleted (0: none, failures
    // included).
    virtual int Delete(bool keepKeys) = 0;
    // One row of the choice list: four columns, or none.
    virtual std::vector<qelstd::QELBasicString<wchar_t>> GetVectorForList() = 0;
    virtual qelstd::QELBasicString<wchar_t> GetName() = 0;
    virtual bool IsCert() { return false; }
    // Appends the object's kind words of a progress line.
    virtual void GetAutoDeletingMsgImpl(qelstd::QELBasicString<wchar_t>& text) = 0;
    virtual bool DeleteQCFromContainer() { return false; }

    // The progress line of an automatic attempt: the "AutoDelMsgRem" text,
    // the object's kind words and its name in double quotes, then "...".
    qelstd::QELBasicString<wchar_t> GetAutoDeletingMsg();

    bool IsDeleted() const { return m_deleted; }

    DeleteCert* m_deleteCert;
    bool m_deleted;
    bool m_legacyStore;
};

using ObjectPtr = std::shared_ptr<IObjectToDelete>;

class TOLVANE_EXPORT Cert : public IObjectToDelete {
public:
    // A deep copy of the provider certificate's parsed form; 102
    // "Certificate is null pointer!" for a null certificate.
    Cert(TolvaneLib::ICertificate* certificate, bool legacyStore, DeleteCert* ctx);
    // The certificate that `key` carries, from its DER bytes (the crypto
    // library's exception when they do not parse); 102 "Key is null
    // pointer!" for a null key.
    Cert(const qelstd::QELArray<unsigned char>& der, TolvaneLib::IPrivateKey* key, bool legacyStore, DeleteCert* ctx);

    // By the controller's profile: 3 CertDefaultImpl, 1 or 2 CertBrixImpl,
    // other null. A null controller, certificate or empty DER: 102
    // "Context or CertPtr is set to NULL!" (logged).
    static Cert* CreateInstanceByProfile(TolvaneLib::ICertificate* certificate, bool legacyStore, DeleteCert* ctx);
    static Cert* CreateInstanceByProfile(const qelstd::QELArray<unsigned char>& der, TolvaneLib::IPrivateKey* key,
                                         bool legacyStore, DeleteCert* ctx);

    bool CanBeAutoDeleted() override;
    bool CanBeDeleted() override;
    int Delete(bool keepKeys) override;
    std::vector<qelstd::QELBasicString<wchar_t>> GetVectorForList() override;
    qelstd::QELBasicString<wchar_t> GetName() override;  // subject CN
    bool IsCert() override { return true; }
    void GetAutoDeletingMsgImpl(qelstd::QELBasicString<wchar_t>& text) override;

    // Outside its validity now: not yet valid counts as expired.
    bool IsExpired() const;
    bool IsRootCert() const;  // a CA certificate
    bool IsQC() const;        // carries the QcCompliance statement
    qelstd::QELArray<unsigned char> Export() const;

    TolvaneLib::ICertificate* m_certificate;
    TolvaneLib::IPrivateKey* m_key;
    QELCrypt2Lib::X509Certificate m_cert;
};

class TOLVANE_EXPORT CertDefaultImpl : public Cert {
public:
    using Cert::Cert;
    bool CanBeAutoDeleted() override;
    bool CanBeDeleted() override;
};

class TOLVANE_EXPORT CertBrixImpl : public Cert {
public:
    using Cert::Cert;
    bool CanBeAutoDeleted() override;
    bool CanBeDeleted() override;
};

class TOLVANE_EXPORT Key : public IObjectToDelete {
public:
    // Looks the key's certificate up at once: a key without one (220) has
    // none; other errors propagate.
    Key(TolvaneLib::IPrivateKey* key, bool onlyKey, bool legacyStore, DeleteCert* ctx);

    // By the controller's profile: 3 KeyDefaultImpl, 1 or 2 KeyBrixImpl,
    // other null. 102 "Context or KeyPtr is set to NULL!" (logged).
    static Key* CreateInstanceByProfile(TolvaneLib::IPrivateKey* key, bool onlyKey, bool legacyStore, DeleteCert* ctx);

    int Delete(bool keepKeys) override;
    std::vector<qelstd::QELBasicString<wchar_t>> GetVectorForList() override;
    qelstd::QELBasicString<wchar_t> GetName() override;
    void GetAutoDeletingMsgImpl(qelstd::QELBasicString<wchar_t>& text) override;

    // The certificate, looked up once; empty when the key has none.
    std::shared_ptr<Cert> GetCert();
    bool HasCert() const { return static_cast<bool>(m_cert); }
    // Whole days since the date in the key's name; -1 without a date.
    int GetAgeInDays();
    // The name has a date and the age is not negative and above `days`.
    bool IsExpired(int days);

    std::shared_ptr<Cert> m_cert;
    TolvaneLib::IPrivateKey* m_key;
    bool m_onlyKey;
};

class TOLVANE_EXPORT KeyDefaultImpl : public Key {
public:
    using Key::Key;
    bool CanBeAutoDeleted() override;
    bool CanBeDeleted() override;
};

class TOLVANE_EXPORT KeyBrixImpl : public Key {
public:
    using Key::Key;
    bool CanBeAutoDeleted() override;
    bool CanBeDeleted() override;
};

// The one or two keys of a card that share a key identifier, with their
// certificates.
class TOLVANE_EXPORT Container : public IObjectToDelete {
public:
    Container(TolvaneLib::IPrivateKey* key, TolvaneLib::IProvider* provider, bool legacyStore, DeleteCert* ctx);

    bool CanBeAutoDeleted() override;
    bool CanBeDeleted() override;
    // Deletes the deletable certificate and its key, or the keys; keys
    // that are encryption keys stay when `keepKeys` is set. In the legacy
    // store: after the user's Yes the first key goes and every member
    // counts; with `keepKeys` only the certificate goes and 0 is returned.
    // Any failure gives 0, also after something was deleted.
    int Delete(bool keepKeys) override;
    std::vector<qelstd::QELBasicString<wchar_t>> GetVectorForList() override;
    qelstd::QELBasicString<wchar_t> GetName() override;
    void GetAutoDeletingMsgImpl(qelstd::QELBasicString<wchar_t>& text) override;

    // Members in this order: certificate of the first key, first key,
    // certificate of the second key, second key.
    std::vector<ObjectPtr> GetObjects();
    bool HasKey() const { return m_key != nullptr; }
    bool HasTwoKeys() const { return m_key != nullptr && m_secondKey != nullptr; }
    void AddSecondKey(TolvaneLib::IPrivateKey* key) { m_secondKey = key; }
    bool IsEmpty();
    // The first member certificate the user may choose; empty for none.
    std::shared_ptr<Cert> GetCertToDelete();
    bool DeleteEmptyContainer() { return false; }

    std::vector<ObjectPtr> m_members;
    TolvaneLib::IPrivateKey* m_key;
    TolvaneLib::IPrivateKey* m_secondKey;
    TolvaneLib::IProvider* m_provider;

private:
    void BuildMembers();
    bool KeyMayGo(TolvaneLib::IPrivateKey* key, bool keepKeys) const;
};

enum beforeDeleteOperations : int { BeforeGeneration = 1, BeforeImport = 2 };

// One deletion run on the card behind one provider: the texts, the objects
// loaded from the card and the deleted counter that the windows share.
class TOLVANE_EXPORT DeleteCert {
public:
    // One whole run: the automatic window, then the choice window when the
    // first asks for it. -1 (and an error line) when the profile is none of
    // 1, 2, 3; else the number of objects deleted. The texts file missing
    // (102) or a language code outside 0 to 2 (102 "Wrong language!")
    // reach the caller, as do card errors while loading. `oneDeletionEnough`
    // is stored, but loading the objects clears it again.
    static int Delete(unsigned int profile, const qelstd::QELBasicString<wchar_t>& providerName,
                      const qelstd::QELBasicString<wchar_t>& readerName, beforeDeleteOperations operation,
                      int languageCode, void* parent, bool oneDeletionEnough);
    // The same with a language name: "cs_CZ", "sk_SK", "en_US"; an empty
    // name or one not allowed runs in English.
    static int Delete(unsigned int profile, const qelstd::QELBasicString<wchar_t>& providerName,
                      const qelstd::QELBasicString<wchar_t>& readerName, beforeDeleteOperations operation,
                      qelstd::QELBasicString<char> language, void* parent, bool oneDeletionEnough);

    // Loads the deletion texts "GUI_deleteOld_texts.json" from the library's
    // folder, else from "../../../res/all/" below it; 102 when neither opens.
    DeleteCert();
    ~DeleteCert();
    DeleteCert(const DeleteCert&) = delete;
    DeleteCert& operator=(const DeleteCert&) = delete;

    void SetProvider(const qelstd::QELBasicString<wchar_t>& name) { m_providerName = name; }
    void SetReader(const qelstd::QELBasicString<wchar_t>& name) { m_readerName = name; }
    void SetOperationFlag(beforeDeleteOperations operation) { m_operation = operation; }
    void SetParentWindow(void* parent) { m_parent = parent; }
    void SetUserProfile(unsigned int profile);
    // 102 "Wrong language!" (logged) for a code the texts refuse.
    void SetLang(int code);

    int GetDeletedCounter() const { return m_deletedCounter; }
    void AddDeletedCounter(int n) { m_deletedCounter += n; }
    beforeDeleteOperations GetOperationFlag() const { return m_operation; }
    void* GetParentWindow() const { return m_parent; }
    bool IsParentWindow() const { return m_parent != nullptr; }
    bool IsInitialize() const { return !m_providerName.empty(); }
    unsigned int GetUserProfile() const { return m_userProfile; }
    bool IsOldCardloftCSP() const { return false; }

    // The text of the key in the deletion texts (101 for a missing key).
    qelstd::QELBasicString<char> Translate(const std::string& key) const;
    qelstd::QELBasicString<wchar_t> TranslateW(const std::string& key) const;
    // "Gen" before a key generation, "Imp" otherwise.
    qelstd::QELBasicString<char> GetOperation() const;

    // Loads the provider, its keys, root and partner certificates and the
    // objects to delete, always from empty lists; false when the provider
    // name is empty or a TolvaneException stops the loading (logged).
    bool LoadCSP();
    void ClearLoadedObjects();
    // 228 "Can not load this provider!" without a loaded provider.
    void CheckProviderIsValid() const;
    void LoadAllKeys();
    void LoadRootCerts();
    void LoadPartnersCerts();
    void LoadPossibleDeletingObjects();

    TolvaneLib::TranslationsGUI m_translations;
    int m_deletedCounter;
    std::vector<ObjectPtr> m_certificates;  // expired root, then partner certificates
    std::vector<ObjectPtr> m_containers;
    TolvaneLib::IProvider* m_provider;
    std::vector<std::shared_ptr<TolvaneLib::ICertificate>> m_partnerCerts;
    std::vector<std::shared_ptr<TolvaneLib::ICertificate>> m_rootCerts;
    std::vector<std::shared_ptr<TolvaneLib::IPrivateKey>> m_keys;
    qelstd::QELBasicString<wchar_t> m_providerName;
    qelstd::QELBasicString<wchar_t> m_readerName;
    void* m_parent;
    beforeDeleteOperations m_operation;
    bool m_oneDeletionEnough;
    unsigned int m_userProfile;
};

// Opens the deletion's windows (in libTolvaneWindows.so) for a controller.
// Without the module or a started toolkit (no display) no window is shown
// and the answers are those of a cancel.
class TOLVANE_EXPORT GUIManager {
public:
    virtual ~GUIManager();

    // Runs the automatic window; above 0 asks for the choice window.
    static short CreateAutoDeleteDialog(DeleteCert* ctx);
    static void CreateChooseCertDialog(DeleteCert* ctx);
    // Yes or No (No the default) before a container of the legacy store
    // is deleted; true for Yes.
    static bool DeleteContainerMsgBoxOldCardloft(DeleteCert* ctx,
                                                 const qelstd::QELBasicString<wchar_t>& fullContainerName);
};

}  // namespace QELDeleteOldCertLibNS
