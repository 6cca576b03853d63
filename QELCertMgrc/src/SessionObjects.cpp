// The session's operations on token objects: searches, object creation and
// destruction, key-pair generation, signing and verifying.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "QELCertMgrc/AttributeTemplate.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Session.h"

namespace QELCertMgrc {

namespace {

// Encode allocates its block with std::malloc, so it has to go back through std::free and not
// delete.
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// A mechanism with its encoded parameter, released with it.
struct PreparedMechanism {
    // pParameter points into the block that the parameter member owns. Moving the struct leaves
    // that heap block where it is, so the pointer stays valid, but the struct must outlive the
    // C_SignInit or C_VerifyInit call that reads it.
    CK_MECHANISM mechanism{};
    std::unique_ptr<void, FreeDeleter> parameter;
};

bool TakesNoParameter(MechanismType::Type mechanism) {
    switch (mechanism) {
    case MechanismType::RsaPkcs:
    case MechanismType::RsaX509:
    case MechanismType::Md5RsaPkcs:
    case MechanismType::Sha1RsaPkcs:
    case MechanismType::Sha256RsaPkcs:
    case MechanismType::Sha384RsaPkcs:
    case MechanismType::Sha512RsaPkcs:
    case MechanismType::Ecdsa:
    case MechanismType::EcdsaSha1:
        return true;
    default:
        return false;
    }
}

bool TakesParameter(MechanismType::Type mechanism) {
    switch (mechanism) {
    case MechanismType::RsaPkcsPss:
    case MechanismType::Sha1RsaPkcsPss:
    case MechanismType::Sha256RsaPkcsPss:
    case MechanismType::Sha384RsaPkcsPss:
    case MechanismType::Sha512RsaPkcsPss:
        return true;
    default:
        return false;
    }
}

// The key and mechanism checks that signing and verifying share.
PreparedMechanism PrepareMechanism(MechanismType::Type mechanism, const void* key,
                                   const MechanismParameter* parameter) {
    // Callers pass the key only for this test and use key->GetHandle() afterwards, so this has to
    // run before they touch the key.
    if (!key)
        throw Exceptions::InvalidArgument(L"key", L"key == NULL");
    PreparedMechanism prepared;
    prepared.mechanism.mechanism = mechanism;
    // A parameter passed along with one of these mechanisms is ignored, not rejected: pParameter
    // stays null and the length 0.
    if (TakesNoParameter(mechanism))
        return prepared;
    if (!TakesParameter(mechanism))
        throw Exceptions::NotImplemented(L"Session::Sign mechanism", L"");
    if (!parameter)
        throw Exceptions::InvalidArgument(L"mechanismParam", L"mechanismParam == NULL for mechanism with parameter");
    void* bytes = nullptr;
    unsigned long length = 0;
    parameter->Encode(&bytes, &length);
    // Ownership is taken straight after Encode, with nothing in between that could throw and leak
    // the block.
    prepared.parameter.reset(bytes);
    prepared.mechanism.pParameter = bytes;
    prepared.mechanism.ulParameterLen = length;
    return prepared;
}

// Expects a single bit, not a combined mask. SecretKeys has no case of its own and is served by
// the default, as would be any value not listed.
CK_OBJECT_CLASS ClassOf(Session::ObjectType bit) {
    switch (bit) {
    case Session::DataObjects:
        return CKO_DATA;
    case Session::Certificates:
        return CKO_CERTIFICATE;
    case Session::PublicKeys:
        return CKO_PUBLIC_KEY;
    case Session::PrivateKeys:
        return CKO_PRIVATE_KEY;
    default:
        return CKO_SECRET_KEY;
    }
}

// Room for the signature that ends a single-part operation: RSA-8192 fits;
// a module asking for more than the largest is not given it.
constexpr CK_ULONG kEndingSignatureRoom = 1024;
constexpr CK_ULONG kLargestSignature = 64 * 1024;

// A buffer of at least one byte: a null buffer would turn the call into a
// length query and leave the operation pending.
std::vector<unsigned char> OutputBuffer(CK_ULONG length) {
    // A length query that answers 0 still gives a one-byte vector, whose data() is not null.
    return std::vector<unsigned char>(std::max<CK_ULONG>(length, 1));
}

}  // namespace

// ---- mechanism parameters ----

MechanismParameter::~MechanismParameter() = default;

MechanismParameterRsaPss::MechanismParameterRsaPss(MechanismType::Type hashAlgorithm, int maskGenerationFunction,
                                                   unsigned long saltLength)
    : m_hashAlgorithm(hashAlgorithm), m_maskGenerationFunction(maskGenerationFunction), m_saltLength(saltLength) {}

MechanismParameterRsaPss::~MechanismParameterRsaPss() = default;

// The caller owns the returned block and must release it with std::free; on failure neither output
// is written. The mask function is held as an int, so a vendor value with the top bit set is
// negative: -2147483647 becomes 0x80000001 with a 32-bit long and 0xFFFFFFFF80000001 with a 64-bit
// one.
void MechanismParameterRsaPss::Encode(void** data, unsigned long* length) const {
    auto* params = static_cast<CK_RSA_PKCS_PSS_PARAMS*>(std::malloc(sizeof(CK_RSA_PKCS_PSS_PARAMS)));
    if (!params)
        throw std::bad_alloc();
    params->hashAlg = m_hashAlgorithm;
    // Sign-extended, as a CKG_ value is a CK_ULONG.
    params->mgf = static_cast<CK_RSA_PKCS_MGF_TYPE>(static_cast<long>(m_maskGenerationFunction));
    params->sLen = m_saltLength;
    *data = params;
    *length = sizeof(CK_RSA_PKCS_PSS_PARAMS);
}

// ---- attribute templates ----

AttributeTemplate::AttributeTemplate(const qelstd::QELVector<const AttributeBase*>& attributes) {
    // An empty list allocates nothing. In a search, a template with a count of 0 matches every
    // object the session can see.
    if (attributes.IsEmpty())
        return;
    const unsigned long count = attributes.GetSize();
    auto* encoded = new CK_ATTRIBUTE[count]();
    // Counts the entries that are fully encoded, which are the ones to release on failure: if the
    // third of five throws, done is 2 and entries 1 and 0 are wiped and freed.
    unsigned long done = 0;
    try {
        for (; done < count; ++done) {
            const AttributeBase* attribute = attributes[done];
            if (!attribute)
                throw Exceptions::InvalidArgument(L"attributes", L"null attribute in the template");
            encoded[done] = attribute->Encode();
        }
    } catch (...) {
        // The module never sees a template that is partly released.
        Release(encoded, done);
        // The destructor does not run for an object whose constructor throws, so the clean-up has
        // to happen in this handler.
        throw;
    }
    m_attributes = encoded;
    m_count = count;
}

AttributeTemplate::~AttributeTemplate() {
    Release(m_attributes, m_count);
}

// Expects the first count entries to be encoded, each value being null or a block that std::free
// accepts. Values are overwritten before they are freed, with OPENSSL_cleanse because a plain
// memset on memory about to be freed may be optimised away.
void AttributeTemplate::Release(CK_ATTRIBUTE* attributes, unsigned long count) {
    if (!attributes)
        return;
    // Templates may carry key parts (C_CreateObject of a private key).
    for (unsigned long i = count; i-- > 0;) {
        if (attributes[i].pValue)
            OPENSSL_cleanse(attributes[i].pValue, attributes[i].ulValueLen);
        std::free(attributes[i].pValue);
    }
    delete[] attributes;
}

// ---- searches ----

void Session::FindObjectsCore(const qelstd::QELVector<const AttributeBase*>& attributes,
                              std::vector<CK_OBJECT_HANDLE>& handles) {
    // From C_FindObjectsInit to C_FindObjectsFinal.
    const ModuleCallLock calls = LockCalls();
    {
        // The template is needed only while C_FindObjectsInit runs, so the inner scope wipes and
        // frees it before the results are collected.
        AttributeTemplate search(attributes);
        StartSearch(search.GetAttributes(), search.GetCount());
    }
    // Appends to handles without clearing it, which lets FindObjects gather several classes into
    // one list.
    CollectFound(handles);
}

qelstd::QELVector<std::unique_ptr<Object>> Session::FindObjects(ObjectType mask) {
    const ModuleCallLock calls = LockCalls();
    std::vector<CK_OBJECT_HANDLE> handles;
    // One search with an empty template replaces a search per class. It can also return objects of
    // classes that the loader does not support, so those are skipped instead of failing the whole
    // call.
    if (mask & AllObjects) {
        FindObjectsCore(qelstd::QELVector<const AttributeBase*>(), handles);
        return LoadFound(handles, true);
    }
    // A search template joins its attributes with AND, so several classes need one search each.
    // The results follow the order of this list and not that of the token: certificates come
    // before private keys, for example.
    for (ObjectType bit : {DataObjects, Certificates, PublicKeys, PrivateKeys, SecretKeys}) {
        if (!(mask & bit))
            continue;
        EnumAttribute<ObjectClass::Class> objectClass(CKA_CLASS, static_cast<ObjectClass::Class>(ClassOf(bit)));
        FindObjectsCore(qelstd::QELVector<const AttributeBase*>{&objectClass}, handles);
    }
    // These classes were asked for by name, so an object that the loader does not support is
    // reported to the caller.
    return LoadFound(handles, false);
}

qelstd::QELVector<std::unique_ptr<Object>> Session::FindObjects(
    const qelstd::QELVector<const AttributeBase*>& attributes) {
    // Held until the objects are loaded, so that no other holder of this lock can destroy an
    // object between finding its handle and reading it.
    const ModuleCallLock calls = LockCalls();
    std::vector<CK_OBJECT_HANDLE> handles;
    FindObjectsCore(attributes, handles);
    return LoadFound(handles, false);
}

qelstd::QELVector<std::unique_ptr<Object>> Session::LoadFound(const std::vector<CK_OBJECT_HANDLE>& handles,
                                                              bool skipUnknown) const {
    qelstd::QELVector<std::unique_ptr<Object>> objects(handles.size());
    for (CK_OBJECT_HANDLE handle : handles) {
        try {
            objects.Add(ObjectLoader::Load(handle, *this));
        } catch (const Exceptions::NotImplemented&) {
            // Only NotImplemented can be skipped. Any other failure, such as a removed card,
            // leaves the loop, and the objects loaded so far are released with the vector.
            if (!skipUnknown)
                throw;
        }
    }
    return objects;
}

// ---- creating and destroying ----

void Session::CreateObject(const qelstd::QELVector<const AttributeBase*>& attributes, Object** created) {
    // Carries the code PKCS#11 has for an incomplete template, without asking the module.
    if (attributes.IsEmpty())
        throw Exceptions::InvalidArgument(CKR_TEMPLATE_INCOMPLETE, L"objTemplate", L"");
    // Cleared before the module is called, so a later failure does not leave a stale pointer with
    // the caller.
    if (created)
        *created = nullptr;
    const ModuleCallLock calls = LockCalls();
    CK_FUNCTION_LIST_PTR functions = GetFunctions();
    CK_OBJECT_HANDLE handle = 0;
    {
        // The inner scope wipes the encoded values, possibly key parts, as soon as the module has
        // answered and before the new object is loaded.
        AttributeTemplate objectTemplate(attributes);
        Check(functions->C_CreateObject(m_handle, objectTemplate.GetAttributes(), objectTemplate.GetCount(), &handle),
              "C_CreateObject");
    }
    // The caller owns the object and must delete it. The object is on the token by now, so an
    // exception from the load does not mean that its creation failed.
    if (created)
        *created = ObjectLoader::Load(handle, *this).release();
}

// Removes the object from the token only; the C++ object stays with the caller, and its handle no
// longer refers to anything.
void Session::DestroyObject(const Object* object) {
    if (!object)
        throw Exceptions::InvalidArgument(CKR_OBJECT_HANDLE_INVALID, L"object", L"Object == nullptr");
    const ModuleCallLock calls = LockCalls();
    Check(GetFunctions()->C_DestroyObject(m_handle, object->GetHandle()), "C_DestroyObject");
}

void Session::GenerateKeyPair(MechanismType::Type mechanism, const PublicKey* publicTemplate,
                              const PrivateKey* privateTemplate, PublicKey** publicKey, PrivateKey** privateKey) {
    if (!publicTemplate || !privateTemplate)
        throw Exceptions::InvalidArgument(L"keyTemplate", L"at least one keyTemplate is null");
    if (mechanism != MechanismType::RsaPkcsKeyPairGen && mechanism != MechanismType::EcKeyPairGen)
        throw Exceptions::NotImplemented(L"Session::GenerateKeyPair mechanism", L"");
    if (publicKey)
        *publicKey = nullptr;
    if (privateKey)
        *privateKey = nullptr;
    const ModuleCallLock calls = LockCalls();
    CK_FUNCTION_LIST_PTR functions = GetFunctions();
    CK_OBJECT_HANDLE publicHandle = 0;
    CK_OBJECT_HANDLE privateHandle = 0;
    {
        // The attribute lists hold bare pointers, so the templates encode them while both key
        // arguments are still in reach; the encoded copies are gone before the loads below.
        qelstd::QELVector<const AttributeBase*> publicAttributes;
        qelstd::QELVector<const AttributeBase*> privateAttributes;
        publicTemplate->GetAttributes(publicAttributes);
        privateTemplate->GetAttributes(privateAttributes);
        AttributeTemplate publicPart(publicAttributes);
        AttributeTemplate privatePart(privateAttributes);
        CK_MECHANISM generation{mechanism, nullptr, 0};
        Check(functions->C_GenerateKeyPair(m_handle, &generation, publicPart.GetAttributes(), publicPart.GetCount(),
                                           privatePart.GetAttributes(), privatePart.GetCount(), &publicHandle,
                                           &privateHandle),
              "C_GenerateKeyPair");
    }
    // Both are loaded before either is handed out: a failure leaves the
    // caller with none.
    std::unique_ptr<PublicKey> loadedPublic;
    std::unique_ptr<PrivateKey> loadedPrivate;
    // A null output pointer means that the caller does not want that half as an object. The module
    // creates both keys either way.
    if (publicKey)
        loadedPublic = ObjectLoader::LoadPublicKey(publicHandle, *this);
    if (privateKey)
        loadedPrivate = ObjectLoader::LoadPrivateKey(privateHandle, *this);
    // From here on nothing can throw, since release only hands over a pointer. The caller owns
    // both keys.
    if (publicKey)
        *publicKey = loadedPublic.release();
    if (privateKey)
        *privateKey = loadedPrivate.release();
}

// ---- verifying ----

bool Session::VerifySignature(MechanismType::Type mechanism, const PublicKey* key,
                              const qelstd::QELArray<unsigned char>& data,
                              const qelstd::QELArray<unsigned char>& signature, const MechanismParameter* parameter) {
    // Runs before the lock is taken, so a bad key or mechanism is reported without waiting for the
    // module.
    PreparedMechanism prepared = PrepareMechanism(mechanism, key, parameter);
    // From C_VerifyInit to the C_Verify that ends the operation.
    const ModuleCallLock calls = LockCalls();
    CK_FUNCTION_LIST_PTR functions = GetFunctions();
    Check(functions->C_VerifyInit(m_handle, &prepared.mechanism, key->GetHandle()), "C_VerifyInit");
    CK_RV rv = functions->C_Verify(m_handle, const_cast<unsigned char*>(data.GetData()), data.GetSize(),
                                   const_cast<unsigned char*>(signature.GetData()), signature.GetSize());
    // A wrong signature is an answer, not an error. The length code belongs here as well: 128
    // bytes checked against a 2048-bit RSA key, which needs 256, is simply not a valid signature.
    // Either code also ends the module's operation.
    if (rv == CKR_SIGNATURE_INVALID || rv == CKR_SIGNATURE_LEN_RANGE)
        return false;
    Check(rv, "C_Verify");
    return true;
}

// ---- signing ----

Session::SignatureOperation Session::SignInit(MechanismType::Type mechanism, const PrivateKey* key,
                                              const MechanismParameter* parameter) {
    // The returned object holds the module lock, so other threads that need it wait until the
    // operation is signed, aborted or destroyed. It also keeps a pointer to this session, which
    // must outlive it.
    return SignatureOperation(*this, mechanism, key, parameter);
}

Session::SignatureOperation::SignatureOperation(Session& session, MechanismType::Type mechanism, const PrivateKey* key,
                                                const MechanismParameter* parameter)
    : m_session(&session), m_finished(true) {
    PreparedMechanism prepared = PrepareMechanism(mechanism, key, parameter);
    // Held until the operation ends (Sign, Abort); released here when
    // C_SignInit fails.
    m_calls = session.LockCalls();
    // If this throws, the destructor does not run, but the members are destroyed and the lock goes
    // with them. m_finished is still true at that point, as there is no operation to end.
    session.Check(session.GetFunctions()->C_SignInit(session.m_handle, &prepared.mechanism, key->GetHandle()),
                  "C_SignInit");
    m_finished = false;
}

// Takes the session pointer away from the source, so that only one object can end the operation.
// Sign on the source then throws InvalidOperation, and Abort does nothing.
Session::SignatureOperation::SignatureOperation(SignatureOperation&& other) noexcept
    : m_session(std::exchange(other.m_session, nullptr)),
      m_finished(other.m_finished),
      m_calls(std::move(other.m_calls)) {}

// An operation dropped without Sign is ended here, so the session can start another. Exceptions
// stop here because one that leaves a destructor terminates the program.
Session::SignatureOperation::~SignatureOperation() {
    if (!IsPending())
        return;
    try {
        Abort();
    } catch (...) {
        // The module ends an operation that failed; nothing is left to report.
    }
}

// The lock has to travel with the session and the flag it belongs to, so all three are swapped.
void swap(Session::SignatureOperation& a, Session::SignatureOperation& b) noexcept {
    std::swap(a.m_session, b.m_session);
    std::swap(a.m_finished, b.m_finished);
    std::swap(a.m_calls, b.m_calls);
}

void Session::SignatureOperation::CheckSign(Session& session, CK_RV rv) {
    if (rv == CKR_OK)
        return;
    // Every failure but a short buffer ends the module's operation
    // (PKCS#11 v2.40 section 5.11, C_Sign).
    if (rv != CKR_BUFFER_TOO_SMALL)
        m_finished = true;
    session.Check(rv, "C_Sign");
}

qelstd::QELArray<unsigned char> Session::SignatureOperation::Sign(const qelstd::QELArray<unsigned char>& data) {
    // Taking the pointer out makes the object good for one attempt: a second Sign throws
    // InvalidOperation, even if the first one failed.
    Session* session = std::exchange(m_session, nullptr);
    // The operation is over when this returns or throws.
    const ModuleCallLock calls = std::move(m_calls);
    if (!session)
        throw Exceptions::InvalidOperation(L"No signing operation is pending");
    try {
        if (data.IsEmpty())
            throw Exceptions::InvalidArgument(L"data", L"data is empty");
        CK_FUNCTION_LIST_PTR functions = session->GetFunctions();
        auto* bytes = const_cast<unsigned char*>(data.GetData());
        // With a null buffer C_Sign only reports the length and keeps the operation pending; the
        // second call signs. A 2048-bit RSA key reports 256, so 256 bytes are allocated. The
        // second length is the one that counts and may be smaller.
        CK_ULONG length = 0;
        CheckSign(*session, functions->C_Sign(session->m_handle, bytes, data.GetSize(), nullptr, &length));
        std::vector<unsigned char> signature = OutputBuffer(length);
        length = signature.size();
        CheckSign(*session, functions->C_Sign(session->m_handle, bytes, data.GetSize(), signature.data(), &length));
        m_finished = true;
        return qelstd::QELArray<unsigned char>(signature.data(), std::min<size_t>(length, signature.size()));
    } catch (...) {
        // A failure that leaves the module's operation pending (no data, a
        // short buffer) would leave the session refusing everything else.
        if (!m_finished && session->IsOpen()) {
            try {
                Finish(*session);
            } catch (...) {
            }
        }
        throw;
    }
}

// May be called more than once: after the first call the pointer is null and nothing happens.
// Unlike the destructor, it lets a failure of Finish reach the caller.
void Session::SignatureOperation::Abort() {
    Session* session = std::exchange(m_session, nullptr);
    const ModuleCallLock calls = std::move(m_calls);
    if (session && !m_finished)
        Finish(*session);
}

// Ends a pending operation by completing it and throwing the signature away. The first C_SignFinal
// asks for the length, and the second one, with a real buffer, ends the operation.
void Session::SignatureOperation::Finish(Session& session) {
    CK_FUNCTION_LIST_PTR functions = session.GetFunctions();
    CK_ULONG length = 0;
    CK_RV rv = functions->C_SignFinal(session.m_handle, nullptr, &length);
    // No data was ever supplied, and some mechanisms object to that. Such a failure has already
    // ended the operation, which is what was wanted.
    if (rv == CKR_DATA_INVALID || rv == CKR_DATA_LEN_RANGE) {
        m_finished = true;
        return;
    }
    if (rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_FUNCTION_NOT_SUPPORTED) {
        EndSinglePart(session);
        return;
    }
    session.Check(rv, "C_SignFinal");
    std::vector<unsigned char> discarded = OutputBuffer(length);
    length = discarded.size();
    rv = functions->C_SignFinal(session.m_handle, discarded.data(), &length);
    // Set before the result is checked, so a failure here is not followed by another attempt to
    // end the same operation.
    m_finished = true;
    if (rv == CKR_DATA_INVALID || rv == CKR_DATA_LEN_RANGE)
        return;
    session.Check(rv, "C_SignFinal");
}

void Session::SignatureOperation::EndSinglePart(Session& session) {
    // A mechanism without parts (CKM_RSA_PKCS, CKM_ECDSA ...) has no
    // C_SignFinal, and a module may keep the operation when asked for one
    // (SoftHSM2 answers CKR_OPERATION_NOT_INITIALIZED and stays busy). Only
    // C_Sign ends it: every answer but CKR_BUFFER_TOO_SMALL and a length
    // query does (PKCS#11 v2.40 section 5.11). The signature of one zero
    // byte is discarded; a refusal ends the operation just the same.
    CK_FUNCTION_LIST_PTR functions = session.GetFunctions();
    unsigned char input = 0;
    // 8192 bits are 1024 bytes, so keys up to that size need a single call.
    std::vector<unsigned char> discarded(kEndingSignatureRoom);
    CK_ULONG length = discarded.size();
    CK_RV rv = functions->C_Sign(session.m_handle, &input, sizeof input, discarded.data(), &length);
    // Repeats only when the module names a length that is larger than the buffer and within the
    // limit: 2048 leads to a second call with 2048 bytes, 100000 does not.
    if (rv == CKR_BUFFER_TOO_SMALL && length > discarded.size() && length <= kLargestSignature) {
        discarded.resize(length);
        rv = functions->C_Sign(session.m_handle, &input, sizeof input, discarded.data(), &length);
    }
    m_finished = true;
    // Ended either way; the answer only matters when it says the session is gone.
    try {
        // Called for its side effect: it invalidates the session when the code says that it is
        // gone. The exception it may throw is dropped.
        session.CheckCryptokiReturnValue(rv, UserType::User);
    } catch (...) {
    }
}

}  // namespace QELCertMgrc
