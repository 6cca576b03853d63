// The PKCS#11 identifier (CryptokiID) of a core object, taken from its key
// material: SHA-1 of the RSAPublicKey DER or of the uncompressed EC point,
// the same for a certificate, its public key and its private key, so that
// the three objects of one key pair share CKA_ID (PKCS#11 v2.40, 4.6.3).
#include <cstdlib>
#include <memory>
#include <new>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/CoreObject.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"

namespace Cardloft::Core {

namespace {

// The identifier of a public key of either kind: 0, 100 when it cannot be
// computed, 106 for a key of neither kind.
int PublicKeyIdentifier(const AsymPublicKey* key, tKeyIdentifier& identifier) {
    // A null key fails both dynamic_casts and ends as ERR_OPERATION_FAILED, so callers may pass a
    // null pointer. The OpenSsl helpers signal success with 1, and any other answer becomes
    // ERR_NO_MEMORY.
    if (const auto* rsa = dynamic_cast<const RsaPublicKey*>(key))
        return OpenSsl::GetRSAKeyIdentifier(rsa->GetModulus(), rsa->GetModulusSize(), rsa->GetExponent(),
                                            rsa->GetExponentSize(), &identifier) == 1
                   ? OK
                   : ERR_NO_MEMORY;
    if (const auto* ecc = dynamic_cast<const EccPublicKey*>(key))
        return OpenSsl::GetECCKeyIdentifier(ecc->GetECPoint(), ecc->GetECPointSize(), &identifier) == 1 ? OK
                                                                                                        : ERR_NO_MEMORY;
    return ERR_OPERATION_FAILED;
}

// Works from the matching public key: private key record, public key record, public key value,
// then a temporary AsymPublicKey whose identifier is computed. A null pair is an error, but a
// public key that cannot be found is not: the identifier stays as it came in and the answer is OK.
int PrivateKeyIdentifier(AsymPrivateKey& key, ReaderCardPair* pair, tKeyIdentifier& identifier) {
    if (pair == nullptr)
        return ERR_OPERATION_FAILED;
    CardPrivateKeyRecord* own = key.GetCardPrivateKeyRecord(pair);
    CardPublicKeyRecord* record = own != nullptr ? pair->FindCardPublicKeyRecord(own) : nullptr;
    CardPublicKey* value = nullptr;
    if (record == nullptr) {
        gLog.Warning("CoreObject::SetCryptokiID(): nepodarilo se dohledat public key record z private key record");
    } else {
        value = pair->GetCardPublicKey(record, false);
        if (value == nullptr)
            gLog.Warning("CoreObject::SetCryptokiID(): nepodarilo se dohledat public klic z public key record");
    }
    // Reached both when the record is missing and when its value could not be read, so this
    // general warning follows one of the specific ones above.
    if (value == nullptr) {
        gLog.Warning(
            "CoreObject::SetCryptokiID(): nepodarilo se dohledat public klic k privatnimu klici, CKA_ID pro tento "
            "privatni klic nebude funkcni");
        // An error here would make SetCryptokiID fail for a private key whose public half is not
        // found; with OK such a key keeps the empty identifier.
        return OK;
    }
    std::unique_ptr<AsymPublicKey> publicKey;
    // The class made here matters, because PublicKeyIdentifier picks the computation by class.
    // KeyIdentifier sends only RSA and ECC private keys, so the else branch means RSA.
    if (key.GetKeyType() == KeyTypeEccPrivate)
        publicKey.reset(new (std::nothrow) EccPublicKey());
    else
        publicKey.reset(new (std::nothrow) RsaPublicKey());
    if (!publicKey)
        return ERR_NO_MEMORY;
    const int result = publicKey->SetPublicKey(record, value);
    if (result != OK)
        return result;
    gLog.Info("CoreObject::SetCryptokiID(): ukladam CryptokiID privatniho klice");
    const int computed = PublicKeyIdentifier(publicKey.get(), identifier);
    // Wiped so that a failed computation leaves no partly written identifier for SetCryptokiID to
    // store.
    if (computed != OK)
        identifier = tKeyIdentifier{};
    return computed;
}

// Chooses the source of the identifier by key type. The static_casts to the public and private key
// classes hold only as long as GetKeyType agrees with the object's real class.
int KeyIdentifier(Key& key, ReaderCardPair* pair, tKeyIdentifier& identifier) {
    switch (key.GetKeyType()) {
    case KeyTypeRsaPublic:
        gLog.Info("CoreObject::SetCryptokiID(): ukladam CryptokiID verejneho RSA klice");
        break;
    case KeyTypeEccPublic:
        gLog.Info("CoreObject::SetCryptokiID(): ukladam CryptokiID verejneho ECC klice");
        break;
    case KeyTypeRsaPrivate:
    case KeyTypeEccPrivate:
        return PrivateKeyIdentifier(static_cast<AsymPrivateKey&>(key), pair, identifier);
    default:
        // Key pairs and symmetric keys: a short random identifier from the C
        // library's generator, as the card-management product gives them.
        gLog.Info("CoreObject::SetCryptokiID(): ukladam CryptokiID symetrickeho klice");
        // Only two bytes are set and the length says so. The mask keeps the low byte of each
        // number: 0x1234 gives 0x34.
        identifier.m_data[0] = static_cast<unsigned char>(std::rand() & 0xFF);
        identifier.m_data[1] = static_cast<unsigned char>(std::rand() & 0xFF);
        identifier.m_length = 2;
        return OK;
    }
    // Both public key cases break out of the switch to here; the other cases have returned.
    const int result = PublicKeyIdentifier(static_cast<AsymPublicKey*>(&key), identifier);
    if (result != OK)
        identifier = tKeyIdentifier{};
    // Every failure is folded into ERR_NO_MEMORY here, even the 106 for a key of neither kind,
    // while CertificateIdentifier hands the original code on.
    return result == OK ? OK : ERR_NO_MEMORY;
}

// A certificate without a usable public key gives ERR_OPERATION_FAILED, and that case is not
// logged as an error.
int CertificateIdentifier(const Certificate& certificate, tKeyIdentifier& identifier) {
    gLog.Info("CoreObject::SetCryptokiID(): ukladam CryptokiID certifikatu");
    const int result = PublicKeyIdentifier(certificate.GetPublicKey(), identifier);
    if (result == ERR_NO_MEMORY)
        gLog.Error("CoreObject::SetCryptokiID(): problem pri ziskani CryptokiID z public klice certifikatu");
    if (result != OK)
        identifier = tKeyIdentifier{};
    return result;
}

}  // namespace

// Uses m_type to pick the downcast, so the type must be set correctly before this is called. File
// storages have no key material and succeed with an empty identifier.
int CoreObject::SetCryptokiID(ReaderCardPair* pair) {
    gLog.Info("CoreObject::SetCryptokiID(0x%p, this=0x%p);", static_cast<void*>(pair), static_cast<void*>(this));
    tKeyIdentifier identifier{};
    int result = OK;
    switch (m_type) {
    case CoreObjectTypeKey:
        result = KeyIdentifier(static_cast<Key&>(*this), pair, identifier);
        break;
    case CoreObjectTypeCertificate:
        result = CertificateIdentifier(static_cast<Certificate&>(*this), identifier);
        break;
    case CoreObjectTypeFileStorage:
        break;
    case CoreObjectTypeNone:
        result = ERR_INVALID_PARAMETER;
        break;
    default:
        gLog.Error("CoreObject::SetCryptokiID(): neznamy typ objektu");
        result = ERR_INVALID_PARAMETER;
        break;
    }
    LogCryptokiID(identifier);
    // Stored on failure too, so an earlier identifier is replaced by an empty one when the
    // computation fails; callers must look at the result.
    m_flags.m_cryptokiId = identifier;
    gLog.Info("CoreObject::SetCryptokiID() => 0x%x", static_cast<unsigned int>(result));
    return result;
}

}  // namespace Cardloft::Core
