#pragma once
// The files that a card of the card-management product's module keeps in its
// metadata (file-storage records): plain files, served by FileStorage, and
// the certificate requests the card produced, served by CertReqStorage and
// presented to the access layer by CertReqStorageAdapter. Handles carry the
// card core's record, valid until the card's file-storage list is re-read.
#include <cstdint>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc::Extensions::Starcos {

// Plain files (flags word 0). No registered function builds it: it is the
// base of the request storage, and hosts may build it on a card themselves.
class QELCERTMGRCEXTENSIONS_EXPORT FileStorage : public Extensions::FileStorage {
public:
    // Exceptions::InvalidArgument "card" when the card's reader is not served
    // by the card-management product's module.
    explicit FileStorage(Card* card);
    ~FileStorage() override;

    // The records of the pair's file-storage list with a record number and
    // this storage's file type, in list order. A pair without a card has no
    // list: nothing is listed then.
    qelstd::QELVector<FileHandle> GetFileList(bool reload) override;
    // The record's label; no card access.
    qelstd::QELBasicString<wchar_t> GetFileName(const FileHandle& file) override;
    // The content, read by the card when it is not cached (one open and one
    // close). A content the card cannot read throws Exceptions::LibraryError
    // ("CardloftCore", "ReaderCardPair::GetCardFileStorage", empty): an empty
    // result would report a failed read as an empty file.
    qelstd::QELArray<unsigned char> GetFileContent(const FileHandle& file) override;
    // A plain file in the fixed container 0x100. The pair refuses more than
    // 16384 bytes, or more than the card's free space, with 120
    // (Exceptions::CardOutOfMemory).
    FileHandle ImportFile(const qelstd::QELBasicString<wchar_t>& name,
                          const qelstd::QELArray<unsigned char>& data) override;
    // Logs in with the card's PIN dialog first (also for an empty vector),
    // then deletes in order; the first failure throws, and the files deleted
    // before it stay deleted.
    void DeleteFiles(const qelstd::QELVector<FileHandle>& files) override;

    // The stored creation date DDMMYYYYhhmmss (local time); no card access.
    virtual qelstd::QELBasicString<char> GetCreationDate(const FileHandle& file);
    // The content's size as the record gives it; no card access.
    virtual uint32_t GetFileLength(const FileHandle& file);
    // The object id of the container holding the file; no card access.
    virtual uint32_t GetContainerID(const FileHandle& file);
    // Whether the file-storage record (a Cardloft::Core::CardFileStorageRecord)
    // is a file of this storage: flags word 0.
    virtual bool IsCorrectFileType(void* record);
};

// The certificate requests of the card (flags word exactly 4).
class QELCERTMGRCEXTENSIONS_EXPORT CertReqStorage : public FileStorage {
public:
    explicit CertReqStorage(Card* card);
    ~CertReqStorage() override;

    // Exceptions::NotImplemented always: requests reach the card only
    // through the card core's own request creation.
    FileHandle ImportFile(const qelstd::QELBasicString<wchar_t>& name,
                          const qelstd::QELArray<unsigned char>& data) override;
    bool IsCorrectFileType(void* record) override;

    // The token's public key of the key pair the request was made for (owned
    // by the caller), or null. The walk visits the container records with
    // the request's container id: a container with one public key gives that
    // key whatever the request holds; one with two gives the RSA key whose
    // modulus equals the request's, and without a match the walk goes on, as
    // it does past a container with more than two.
    // A card that cannot list a container's keys throws
    // Exceptions::LibraryError ("CardloftCore",
    // "ReaderCardPair::FindCardPublicKeyRecord"); a request that is no PEM
    // X509_REQ throws InvalidArgument "reqPem", a non-RSA request LibraryError
    // ("openssl", "EVP_PKEY_get1_RSA"), both only when two keys are compared.
    PublicKey* GetCorrespondingKey(const FileHandle& file);
};

// The request storage under the access layer's interface; built by the
// registered function for Extensions::CertReqStorage.
class QELCERTMGRCEXTENSIONS_EXPORT CertReqStorageAdapter : public Extensions::CertReqStorage {
public:
    // Exceptions::InvalidArgument "card" when the card has no request
    // storage of this module.
    explicit CertReqStorageAdapter(Card* card);
    ~CertReqStorageAdapter() override;

    qelstd::QELVector<FileHandle> GetFileList(bool reload) override;
    qelstd::QELBasicString<wchar_t> GetFileName(const FileHandle& file) override;
    qelstd::QELArray<unsigned char> GetFileContent(const FileHandle& file) override;
    FileHandle ImportFile(const qelstd::QELBasicString<wchar_t>& name,
                          const qelstd::QELArray<unsigned char>& data) override;
    void DeleteFiles(const qelstd::QELVector<FileHandle>& files) override;
    unsigned int GetContainerID(const FileHandle& file) override;
    PublicKey* GetCorrespondingKey(const FileHandle& file) override;

private:
    // In the card's extension cache.
    Starcos::CertReqStorage* m_storage;
};

}  // namespace QELCertMgrc::Extensions::Starcos
