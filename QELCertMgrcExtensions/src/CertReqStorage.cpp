// The certificate requests a card keeps, and the key each was made for.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "PairAccess.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Session.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using Cardloft::Core::CardContainerRecord;
using Cardloft::Core::CardPublicKeyRecord;

// File-storage flags word of a stored certificate request.
constexpr uint32_t kRequestFlags = Cardloft::Core::CardFlagFileRequest;

// Declared noreturn so that code after a failed check can rely on the tested pointer being
// non-null.
[[noreturn]] void OpensslFailed(const wchar_t* function, const wchar_t* information = L"") {
    throw Exceptions::LibraryError(L"openssl", function, information);
}

// The RSA modulus n of a PEM PKCS#10 request, big-endian in RSA_size bytes.
std::vector<unsigned char> RequestModulus(const qelstd::QELArray<unsigned char>& pem) {
    // The BIO reads straight from the caller's buffer without copying it, so pem has to outlive
    // bio. The explicit length means the data needs no terminating zero.
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem.GetData(), static_cast<int>(pem.GetSize())));
    if (!bio)
        OpensslFailed(L"BIO_new_mem_buf");
    // A parse failure is blamed on the data and reported as InvalidArgument, while the other
    // failures in this function are reported as errors of the OpenSSL library.
    qelssl::Owner<X509_REQ> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request)
        throw Exceptions::InvalidArgument(L"reqPem", L"Passed data cannot be parsed as X509_REQ PEM");
    qelssl::Owner<EVP_PKEY> key(X509_REQ_get_pubkey(request.get()));
    if (!key)
        OpensslFailed(L"X509_REQ_get_pubkey");
    // OpenSSL 3.0 hands out a copy of the provider's key: it is owned here.
    qelssl::Owner<RSA> rsa(EVP_PKEY_get1_RSA(key.get()));
    if (!rsa)
        OpensslFailed(L"EVP_PKEY_get1_RSA");
    const BIGNUM* n = nullptr;
    RSA_get0_key(rsa.get(), &n, nullptr, nullptr);
    // RSA_size is the modulus length in bytes, for example 256 for a 2048-bit key, so BN_bn2bin
    // has exactly the room it needs. It writes no leading zeros, and the returned count has to
    // equal the buffer size for the bytes to be comparable with a modulus from the card.
    std::vector<unsigned char> modulus(static_cast<size_t>(RSA_size(rsa.get())));
    if (!n || BN_bn2bin(n, modulus.data()) != static_cast<int>(modulus.size()))
        OpensslFailed(L"BN_bn2bin", L"Returned value is not the same as RSA_size");
    return modulus;
}

// Answers false for a null key or one that is not RSA, because the cast then yields null. Sizes
// are compared before the bytes so that memcmp stays inside both buffers. Both sides have to be in
// the same big-endian form without padding, since the comparison is byte for byte.
bool SameModulus(Cardloft::Core::CardPublicKey* value, const std::vector<unsigned char>& modulus) {
    auto* rsa = dynamic_cast<Cardloft::Core::CardPublicKeyRSA*>(value);
    return rsa && rsa->GetModulusSize() == modulus.size() &&
           (modulus.empty() || std::memcmp(rsa->GetModulus(), modulus.data(), modulus.size()) == 0);
}

// The token's public-key object of the card-core key: the one object of the
// card's session with its modulus (owned by the caller).
PublicKey* GetPublicKey(Card* card, Cardloft::Core::CardPublicKey* key) {
    // A null key passes this test and is caught by the cast below as an InternalError.
    // NotImplemented is kept for real keys of another type.
    if (key && key->GetKeyType() != Cardloft::Core::CardPublicKey::KeyTypeRSA)
        throw Exceptions::NotImplemented(L"GetPublicKey: only RSA keys are supported", L"");
    auto* rsa = dynamic_cast<Cardloft::Core::CardPublicKeyRSA*>(key);
    if (!rsa)
        throw Exceptions::InternalError(L"GetPublicKey: Expected RSA key, but dynamic_cast failed", 0);
    // The search template holds the modulus alone, with no object class, which is why both the
    // number of results and the type of the result are tested below.
    ByteArrayAttribute modulus(CKA_MODULUS, qelstd::QELArray<unsigned char>(qelstd::QELVector<unsigned char>(
                                                rsa->GetModulus(), rsa->GetModulusSize())));
    qelstd::QELVector<std::unique_ptr<Object>> found =
        card->m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&modulus});
    if (found.GetSize() != 1)
        throw Exceptions::InternalError(L"GetPublicKey: Couldn't find given public key in PKCS11", 0);
    // The type is tested while the vector still owns the object, so a throw here frees it.
    // Ownership goes to the caller only with the release in the return.
    if (!dynamic_cast<PublicKey*>(found[0].get()))
        throw Exceptions::InternalError(L"GetPublicKey: found object that is not public key", 0);
    return static_cast<PublicKey*>(found[0].release());
}

}  // namespace

CertReqStorage::CertReqStorage(Card* card) : FileStorage(card) {}

CertReqStorage::~CertReqStorage() = default;

// Refuses every import. The inherited version puts files into the fixed container for plain data,
// whereas GetCorrespondingKey relies on a request carrying the id of its key's container.
CertReqStorage::FileHandle CertReqStorage::ImportFile(const qelstd::QELBasicString<wchar_t>&,
                                                      const qelstd::QELArray<unsigned char>&) {
    throw Exceptions::NotImplemented(L"Cert req import", L"Importing certificate requests is not supported");
}

// Filter for the inherited GetFileList. The whole flags word has to be equal, so a record with an
// additional flag set is left out. The cast is unchecked: the pointer has to be a
// CardFileStorageRecord.
bool CertReqStorage::IsCorrectFileType(void* record) {
    return record && static_cast<const Cardloft::Core::CardFileStorageRecord*>(record)->m_attr.m_flags == kRequestFlags;
}

// Goes from the request's container id to the container, then to its public keys, and finally to
// the matching PKCS#11 object, which the caller owns. Null means that no key could be determined;
// card and library failures throw.
PublicKey* CertReqStorage::GetCorrespondingKey(const FileHandle& file) {
    if (!file.GetRecord())
        throw Exceptions::InvalidArgument(L"file", L"File handle without a record");
    const unsigned int containerId = file.GetRecord()->m_attr.GetContainerId();
    // The pair stays held until the function returns, because the container and key records used
    // below come from its lists. GetFileContent takes the pair again during that time.
    LockedReaderCardPair pair = Privat::PairOf(*GetTarget());
    Cardloft::Core::List<CardContainerRecord>* containers = pair->GetCardContainerList(false);
    if (!containers)
        return nullptr;
    unsigned int handle = 0;
    for (CardContainerRecord* container = containers->GetFirst(handle); container;
         container = containers->GetNext(handle)) {
        // Entries with record number 0 are passed over, as in the other list walks of this module.
        if (container->m_recordNumber == 0 || container->m_attr.GetObjectId() != containerId)
            continue;
        // Up to two of the container's public keys: their number, 3 when it
        // holds more, -1 when the card cannot list them (the card's lookup
        // reads the public-key list itself when it is not cached).
        CardPublicKeyRecord* keys[2] = {nullptr, nullptr};
        const int n = pair->FindCardPublicKeyRecord(container, 2, keys);
        if (n == -1)
            throw Exceptions::LibraryError(L"CardloftCore", L"ReaderCardPair::FindCardPublicKeyRecord", L"");
        // The right container has been found and is empty of public keys, so later containers are
        // not searched.
        if (n == 0)
            return nullptr;
        // With a single key the container id alone decides. The request is neither read from the
        // card nor parsed.
        if (n == 1)
            return GetPublicKey(GetTarget(), pair->GetCardPublicKey(keys[0], false));
        // More than two keys do not fit the array, so such a container gives no answer and the
        // walk moves on, normally ending in null.
        if (n != 2)
            continue;
        // Two keys: the request's modulus tells which one it was made for.
        const std::vector<unsigned char> modulus = RequestModulus(GetFileContent(file));
        // If neither modulus matches, the outer loop continues with the next container.
        for (CardPublicKeyRecord* key : keys) {
            Cardloft::Core::CardPublicKey* value = pair->GetCardPublicKey(key, false);
            if (SameModulus(value, modulus))
                return GetPublicKey(GetTarget(), value);
        }
    }
    return nullptr;
}

// Offers the Starcos request storage through the general CertReqStorage interface by forwarding
// each call to m_storage. Construction fails when no such storage can be had for the card, so the
// forwarding methods need no null check.
CertReqStorageAdapter::CertReqStorageAdapter(Card* card)
    : Extensions::CertReqStorage(card), m_storage(CachedOrConstructed<Starcos::CertReqStorage>(card)) {
    if (!m_storage)
        throw Exceptions::InvalidArgument(L"card", L"Card does not support CertReqStorage extension");
}

CertReqStorageAdapter::~CertReqStorageAdapter() = default;

// The handles returned name m_storage as their storage, not this adapter.
qelstd::QELVector<CertReqStorageAdapter::FileHandle> CertReqStorageAdapter::GetFileList(bool reload) {
    return m_storage->GetFileList(reload);
}

qelstd::QELBasicString<wchar_t> CertReqStorageAdapter::GetFileName(const FileHandle& file) {
    return m_storage->GetFileName(file);
}

qelstd::QELArray<unsigned char> CertReqStorageAdapter::GetFileContent(const FileHandle& file) {
    return m_storage->GetFileContent(file);
}

// Ends in NotImplemented, because the storage behind it refuses imports.
CertReqStorageAdapter::FileHandle CertReqStorageAdapter::ImportFile(const qelstd::QELBasicString<wchar_t>& name,
                                                                    const qelstd::QELArray<unsigned char>& data) {
    return m_storage->ImportFile(name, data);
}

void CertReqStorageAdapter::DeleteFiles(const qelstd::QELVector<FileHandle>& files) {
    m_storage->DeleteFiles(files);
}

unsigned int CertReqStorageAdapter::GetContainerID(const FileHandle& file) {
    return m_storage->GetContainerID(file);
}

// A non-null result belongs to the caller.
PublicKey* CertReqStorageAdapter::GetCorrespondingKey(const FileHandle& file) {
    return m_storage->GetCorrespondingKey(file);
}

}  // namespace QELCertMgrc::Extensions::Starcos
