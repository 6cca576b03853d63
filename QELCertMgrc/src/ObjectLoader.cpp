#include "QELCertMgrc/ObjectLoader.h"

#include <utility>

#include "AttributeReader.h"
#include "QELCertMgrc/Exceptions.h"

namespace QELCertMgrc {

using QELCertMgrcPrivat::AttributeReader;

namespace {

// The full CK_ULONG the module reports (no cut to 32 bits before the choice).
CK_ULONG ReadDiscriminator(CK_ATTRIBUTE_TYPE type, CK_OBJECT_HANDLE handle, const Session& session) {
    CK_ULONG value = 0;
    AttributeReader(session, handle).ReadULong(type, value, AttributeReader::Number::ReturnValue);
    return value;
}

template <class T>
std::unique_ptr<T> LoadAs(std::unique_ptr<T> object, CK_OBJECT_HANDLE handle, const Session& session) {
    object->Load(handle, session);
    return object;
}

}  // namespace

std::unique_ptr<Object> ObjectLoader::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    switch (ReadDiscriminator(CKA_CLASS, handle, session)) {
    case CKO_DATA:
        return LoadAs(std::make_unique<DataObject>(), handle, session);
    case CKO_CERTIFICATE:
        return LoadCertificate(handle, session);
    case CKO_PUBLIC_KEY:
        return LoadPublicKey(handle, session);
    case CKO_PRIVATE_KEY:
        return LoadPrivateKey(handle, session);
    case CKO_SECRET_KEY:
        return LoadSecretKey(handle, session);
    default:
        return LoadAs(std::make_unique<Object>(), handle, session);
    }
}

std::unique_ptr<Certificate> ObjectLoader::LoadCertificate(CK_OBJECT_HANDLE handle, const Session& session) {
    if (ReadDiscriminator(CKA_CERTIFICATE_TYPE, handle, session) == CKC_X_509)
        return LoadAs<Certificate>(std::make_unique<X509Certificate>(), handle, session);
    return LoadAs(std::make_unique<Certificate>(), handle, session);
}

std::unique_ptr<PublicKey> ObjectLoader::LoadPublicKey(CK_OBJECT_HANDLE handle, const Session& session) {
    switch (ReadDiscriminator(CKA_KEY_TYPE, handle, session)) {
    case CKK_RSA:
        return LoadAs<PublicKey>(std::make_unique<RSAPublicKey>(), handle, session);
    case CKK_EC:
        return LoadAs<PublicKey>(std::make_unique<ECPublicKey>(), handle, session);
    default:
        return LoadAs(std::make_unique<PublicKey>(), handle, session);
    }
}

std::unique_ptr<PrivateKey> ObjectLoader::LoadPrivateKey(CK_OBJECT_HANDLE handle, const Session& session) {
    switch (ReadDiscriminator(CKA_KEY_TYPE, handle, session)) {
    case CKK_RSA:
        return LoadAs<PrivateKey>(std::make_unique<RSAPrivateKey>(), handle, session);
    case CKK_EC:
        return LoadAs<PrivateKey>(std::make_unique<ECPrivateKey>(), handle, session);
    default:
        return LoadAs(std::make_unique<PrivateKey>(), handle, session);
    }
}

std::unique_ptr<Object> ObjectLoader::LoadSecretKey(CK_OBJECT_HANDLE, const Session&) {
    throw Exceptions::NotImplemented(L"ObjectLoader::LoadSecretKey", L"");
}

}  // namespace QELCertMgrc
