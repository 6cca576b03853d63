/*
 * Creates the object class that fits a PKCS#11 handle and fills it from the token. Load reads the
 * object class and subtype first, picks the C++ type from them and then lets the new object read
 * its own attributes. The loaders for a known kind skip the class and read only the subtype they
 * need.
 */
#include "QELCertMgrc/ObjectLoader.h"

#include <utility>
#include <vector>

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

// The class and both subtypes asked for in one call: a certificate has no key
// type and a key no certificate type, which the module marks as unavailable
// while it gives the others. What the dispatch needs and the call did not
// give is read alone, with that read's errors.
class Discriminators {
public:
    Discriminators(CK_OBJECT_HANDLE handle, const Session& session) : m_handle(handle), m_session(session) {
        // The order of the types fixes the indexes 0, 1 and 2 used by the getters below.
        m_given =
            AttributeReader(session, handle).ReadULongs({CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE}, m_values);
    }
    CK_ULONG Class() const { return Get(0, CKA_CLASS); }
    CK_ULONG CertificateType() const { return Get(1, CKA_CERTIFICATE_TYPE); }
    CK_ULONG KeyType() const { return Get(2, CKA_KEY_TYPE); }

private:
    // The single read happens only on demand: for a data object neither subtype is asked for
    // again, even if the module gave none.
    CK_ULONG Get(size_t index, CK_ATTRIBUTE_TYPE type) const {
        return m_given[index] ? m_values[index] : ReadDiscriminator(type, m_handle, m_session);
    }

    CK_OBJECT_HANDLE m_handle;
    // Only a reference, so the session has to outlive this object.
    const Session& m_session;
    CK_ULONG m_values[3] = {0, 0, 0};
    std::vector<bool> m_given;
};

// Load runs on the finished object of the chosen type. If it throws, the unique_ptr releases the
// object and the caller gets none.
template <class T>
std::unique_ptr<T> LoadAs(std::unique_ptr<T> object, CK_OBJECT_HANDLE handle, const Session& session) {
    object->Load(handle, session);
    return object;
}

// An unknown certificate type still loads, as a plain Certificate; the key functions below treat
// unknown key types the same way.
std::unique_ptr<Certificate> CertificateOf(CK_ULONG certificateType) {
    if (certificateType == CKC_X_509)
        return std::make_unique<X509Certificate>();
    return std::make_unique<Certificate>();
}

std::unique_ptr<PublicKey> PublicKeyOf(CK_ULONG keyType) {
    switch (keyType) {
    case CKK_RSA:
        return std::make_unique<RSAPublicKey>();
    case CKK_EC:
        return std::make_unique<ECPublicKey>();
    default:
        return std::make_unique<PublicKey>();
    }
}

std::unique_ptr<PrivateKey> PrivateKeyOf(CK_ULONG keyType) {
    switch (keyType) {
    case CKK_RSA:
        return std::make_unique<RSAPrivateKey>();
    case CKK_EC:
        return std::make_unique<ECPrivateKey>();
    default:
        return std::make_unique<PrivateKey>();
    }
}

}  // namespace

// An unknown class is loaded as a plain Object. A secret key is not: it ends in the exception of
// LoadSecretKey, so a caller listing mixed objects must expect that.
std::unique_ptr<Object> ObjectLoader::Load(CK_OBJECT_HANDLE handle, const Session& session) {
    const Discriminators discriminators(handle, session);
    switch (discriminators.Class()) {
    case CKO_DATA:
        return LoadAs(std::make_unique<DataObject>(), handle, session);
    case CKO_CERTIFICATE:
        return LoadAs(CertificateOf(discriminators.CertificateType()), handle, session);
    case CKO_PUBLIC_KEY:
        return LoadAs(PublicKeyOf(discriminators.KeyType()), handle, session);
    case CKO_PRIVATE_KEY:
        return LoadAs(PrivateKeyOf(discriminators.KeyType()), handle, session);
    case CKO_SECRET_KEY:
        return LoadSecretKey(handle, session);
    default:
        return LoadAs(std::make_unique<Object>(), handle, session);
    }
}

// The caller vouches for the object's class, which is not checked here. If the type cannot be
// read, the error of that read reaches the caller.
std::unique_ptr<Certificate> ObjectLoader::LoadCertificate(CK_OBJECT_HANDLE handle, const Session& session) {
    return LoadAs(CertificateOf(ReadDiscriminator(CKA_CERTIFICATE_TYPE, handle, session)), handle, session);
}

std::unique_ptr<PublicKey> ObjectLoader::LoadPublicKey(CK_OBJECT_HANDLE handle, const Session& session) {
    return LoadAs(PublicKeyOf(ReadDiscriminator(CKA_KEY_TYPE, handle, session)), handle, session);
}

std::unique_ptr<PrivateKey> ObjectLoader::LoadPrivateKey(CK_OBJECT_HANDLE handle, const Session& session) {
    return LoadAs(PrivateKeyOf(ReadDiscriminator(CKA_KEY_TYPE, handle, session)), handle, session);
}

// Throws without touching the handle or the session.
std::unique_ptr<Object> ObjectLoader::LoadSecretKey(CK_OBJECT_HANDLE, const Session&) {
    throw Exceptions::NotImplemented(L"ObjectLoader::LoadSecretKey", L"");
}

}  // namespace QELCertMgrc
