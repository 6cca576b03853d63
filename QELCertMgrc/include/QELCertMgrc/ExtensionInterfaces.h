#pragma once
// The extension interfaces that the card-product extensions implement for
// the card-management product's readers and cards. The layer reaches them
// only through the extension framework (Extensions.h): each interface has a
// registry of constructor functions, filled once at start-up.
#include <ctime>
#include <functional>
#include <vector>

#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace Cardloft::Core {
class CardContainerRecord;
class CardFileStorageRecord;
}  // namespace Cardloft::Core

namespace QELCertMgrc {

class Reader;
class Card;
class Object;
class PublicKey;

namespace Extensions {

// PIN operations that the card product performs outside PKCS#11. Empty PINs
// mean that the reader's keypad collects them; failures are the layer's
// exceptions.
class QELCERTMGRC_EXPORT PINUtils : public Extension<Reader> {
public:
    enum OperationType {
        Unblock = 1,
        Change = 2,
        Initialize = 3,
    };
    enum PinType {
        UserPIN = 1,
        SOPIN = 2,     // the PUK
        OtherPIN = 3,  // a further PIN
    };
    using SubstitutionFunc = std::function<PINUtils*(Reader*)>;

    explicit PINUtils(Reader* reader);
    ~PINUtils() override;

    virtual void InitPIN(PinType pinType, const qelstd::QELBasicString<wchar_t>& pin) = 0;
    virtual void ChangePIN(PinType pinType, const qelstd::QELBasicString<wchar_t>& oldPin,
                           const qelstd::QELBasicString<wchar_t>& newPin) = 0;
    virtual void UnblockPIN(PinType pinType, const qelstd::QELBasicString<wchar_t>& puk,
                            const qelstd::QELBasicString<wchar_t>& newPin) = 0;
    // Whether the extension itself performs the operation on the keypad.
    virtual bool IsOperationUsingPINPad(OperationType operation, PinType pinType, bool protectedPath) = 0;
    virtual bool IsPINExpired(PinType pinType) = 0;
    // False when the PUK alone unblocks (no new PIN is set).
    virtual bool UnblockSupportsNewPin() = 0;

    static void RegisterSubtypeSubstitutionFunc(SubstitutionFunc function);
    static const std::vector<SubstitutionFunc>& RegisteredSubtypeSubstitutionFuncs();
};

// Information about the reader that the card product keeps.
class QELCERTMGRC_EXPORT ReaderInfo : public Extension<Reader> {
public:
    using SubstitutionFunc = std::function<ReaderInfo*(Reader*)>;

    explicit ReaderInfo(Reader* reader);
    ~ReaderInfo() override;

    // True for an operator reader of the card-management product.
    virtual bool IsOperatorReader() = 0;

    static void RegisterSubtypeSubstitutionFunc(SubstitutionFunc function);
    static const std::vector<SubstitutionFunc>& RegisteredSubtypeSubstitutionFuncs();
};

// The key containers of a card.
class QELCERTMGRC_EXPORT ContainerUtils : public Extension<Card> {
public:
    // The card core's record of one container and the extension that
    // produced it; valid while the card's container list is not re-read.
    class ContainerRecord {
    public:
        ContainerRecord(ContainerUtils* utils, Cardloft::Core::CardContainerRecord* record)
            : m_utils(utils), m_record(record) {}
        ContainerUtils* GetUtils() const { return m_utils; }
        Cardloft::Core::CardContainerRecord* GetRecord() const { return m_record; }

    private:
        ContainerUtils* m_utils;
        Cardloft::Core::CardContainerRecord* m_record;
    };
    using SubstitutionFunc = std::function<ContainerUtils*(Card*)>;

    explicit ContainerUtils(Card* card);
    ~ContainerUtils() override;

    virtual qelstd::QELBasicString<wchar_t> GetContainerLabel(const ContainerRecord& record) = 0;
    virtual time_t GetContainerCreationTime(const ContainerRecord& record) = 0;
    virtual unsigned int GetContainerID(const ContainerRecord& record) = 0;
    virtual void DeleteContainer(const ContainerRecord& record) = 0;
    // The container that holds the token object; Exceptions::ContainerNotFound
    // (of the card-product extensions) when it belongs to none.
    virtual ContainerRecord GetContainerForObject(const Object* object) = 0;

    static void RegisterSubtypeSubstitutionFunc(SubstitutionFunc function);
    static const std::vector<SubstitutionFunc>& RegisteredSubtypeSubstitutionFuncs();
};

// Files that the card product stores on a card.
class QELCERTMGRC_EXPORT FileStorage : public Extension<Card> {
public:
    // The owning file-storage extension and the card core's file record;
    // copied by value, valid while the card and its extensions live and the
    // file list is not re-read.
    class FileHandle {
    public:
        FileHandle(FileStorage* storage, Cardloft::Core::CardFileStorageRecord* record)
            : m_storage(storage), m_record(record) {}
        FileStorage* GetStorage() const { return m_storage; }
        Cardloft::Core::CardFileStorageRecord* GetRecord() const { return m_record; }

    private:
        FileStorage* m_storage;
        Cardloft::Core::CardFileStorageRecord* m_record;
    };

    explicit FileStorage(Card* card);
    ~FileStorage() override;

    virtual qelstd::QELVector<FileHandle> GetFileList(bool reload) = 0;
    virtual qelstd::QELBasicString<wchar_t> GetFileName(const FileHandle& file) = 0;
    virtual qelstd::QELArray<unsigned char> GetFileContent(const FileHandle& file) = 0;
    virtual FileHandle ImportFile(const qelstd::QELBasicString<wchar_t>& name,
                                  const qelstd::QELArray<unsigned char>& data) = 0;
    virtual void DeleteFiles(const qelstd::QELVector<FileHandle>& files) = 0;
};

// The certificate requests that the card product stores on a card.
class QELCERTMGRC_EXPORT CertReqStorage : public FileStorage {
public:
    using SubstitutionFunc = std::function<CertReqStorage*(Card*)>;

    explicit CertReqStorage(Card* card);
    ~CertReqStorage() override;

    virtual unsigned int GetContainerID(const FileHandle& file) = 0;
    // The public key of the request's key pair (owned by the caller), or
    // null when the request has no key on the card.
    virtual PublicKey* GetCorrespondingKey(const FileHandle& file) = 0;

    static void RegisterSubtypeSubstitutionFunc(SubstitutionFunc function);
    static const std::vector<SubstitutionFunc>& RegisteredSubtypeSubstitutionFuncs();
};

}  // namespace Extensions
}  // namespace QELCertMgrc
