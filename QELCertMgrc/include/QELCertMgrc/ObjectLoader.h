#pragma once
// Turns a token object handle into a loaded object of the class that fits
// it: the object's CKA_CLASS chooses the branch of the object tree, and for
// certificates and keys CKA_CERTIFICATE_TYPE or CKA_KEY_TYPE the leaf
// (X.509 certificates; RSA and EC keys; the plain class for other types).
// Classes the layer has no branch for (hardware features, vendor classes)
// load as a plain Object with only their class; secret keys are not loaded.
//
// The discriminating reads tolerate no return value: one the layer maps
// throws its exception, any other InternalError "C_GetAttributeValue
// returned CKR_..." with the value as number. Load asks for the class and
// both subtypes in one call and reads alone only what that call did not give. When the chosen object's
// Load fails, the object is released and its exception passes unchanged.
#include <memory>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/QELCertMgrcExport.h"

namespace QELCertMgrc {

class Session;

class QELCERTMGRC_EXPORT ObjectLoader {
public:
    ObjectLoader() = delete;

    static std::unique_ptr<Object> Load(CK_OBJECT_HANDLE handle, const Session& session);
    static std::unique_ptr<Certificate> LoadCertificate(CK_OBJECT_HANDLE handle, const Session& session);
    static std::unique_ptr<PublicKey> LoadPublicKey(CK_OBJECT_HANDLE handle, const Session& session);
    static std::unique_ptr<PrivateKey> LoadPrivateKey(CK_OBJECT_HANDLE handle, const Session& session);
    // Always Exceptions::NotImplemented "ObjectLoader::LoadSecretKey".
    [[noreturn]] static std::unique_ptr<Object> LoadSecretKey(CK_OBJECT_HANDLE handle, const Session& session);
};

}  // namespace QELCertMgrc
