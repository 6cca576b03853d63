/*
 * Turns the objects of a card into PKCS#11 objects with handles. Rebuild reads the card's object
 * list through a ReaderCardPair and stores, for each object it supports, a pointer to it and a map
 * of finished attribute bytes; Find and GetAttributes answer from that map alone. Signing and
 * deletion go from the handle back to the core object and its card record, so they need the pair
 * again. The stored pointers lead into m_list and hold until the next Rebuild, which therefore has
 * to follow a change of the card's objects. A caller checks key, mechanism and parameter with
 * CheckSignKey before Sign, which repeats just part of these checks.
 */
#include "token_objects.h"

#include <openssl/objects.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "QELCardloftCore/CoreObjectList.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"

namespace card_module {

namespace {

using namespace Cardloft::Core;
using Bytes = std::vector<unsigned char>;

// The kind in a handle's top byte, the card record's object id below.
enum Kind : CK_OBJECT_HANDLE { kCertificate = 1, kPublicKey = 2, kPrivateKey = 3, kData = 4 };

// A public key with object id 0x12 becomes 0x02000012, so a certificate and a key may share an
// object id and still have different handles. The kinds start at 1, so no handle is 0, the value
// by which HandleOf says that nothing was found.
CK_OBJECT_HANDLE MakeHandle(Kind kind, unsigned int objectId) {
    return (static_cast<CK_OBJECT_HANDLE>(kind) << 24) | (objectId & 0xFFFFFFu);
}

// Flags of the key records that the objects report (the card classes'
// generation flags, token_writes.h), the container flags of a TANDOR
// container, and the card classes' result for a generation that finds no
// free eSign slot (a code without a name in the core's result list).
constexpr uint32_t kSigningKey = 0x10;
// Together with kSigningKey (flags 0x50) this makes a key for signatures alone; kSigningKey
// without it marks a CKA_QELAPP key. See KeyUse.
constexpr uint32_t kClientKey = 0x40;
// Overrules the two flags above: KeyUse gives such a key neither encryption nor CKA_QELAPP,
// whatever else is set.
constexpr uint32_t kEsignKey = 0x80;
// Compared with the whole flags word of the container, not tested as a bit: a container with a
// further flag set does not count.
constexpr uint32_t kTandorContainer = 8;
constexpr int kNoFreeEsignSlot = 128;

using Attributes = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// A null pointer gives an empty value whatever the length says. The attribute then exists with
// length 0, which GetAttributes reports as a success, unlike a missing one.
Bytes Raw(const unsigned char* data, unsigned int length) {
    return data != nullptr ? Bytes(data, data + length) : Bytes();
}

// The text is counted, as PKCS#11 wants it: no terminating zero is added.
Bytes Text(const char* text, unsigned int length) {
    return Raw(reinterpret_cast<const unsigned char*>(text), length);
}

// Stores the value in the machine's own byte order and width. Find compares lengths too, so T has
// to be the exact Cryptoki type of the attribute: an int where a CK_ULONG belongs would not match
// on a platform where the two differ in size.
template <class T>
Bytes Value(T value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

Bytes Bool(bool value) {
    return Value<CK_BBOOL>(value ? CK_TRUE : CK_FALSE);
}

// DER of a short definite length (the values here stay below 64 KiB).
void AppendLength(Bytes& out, size_t length) {
    // Below 128 the length is its own single byte: 65 gives 41 hex.
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else if (length < 0x100) {
        // One length byte follows the marker 0x81: 133 gives 81 85.
        out.insert(out.end(), {0x81, static_cast<unsigned char>(length)});
    } else {
        // Two length bytes follow the marker 0x82, the high one first: 300 gives 82 01 2C.
        out.insert(out.end(), {0x82, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
    }
}

// CKA_EC_POINT: the uncompressed point as a DER OCTET STRING (PKCS#11
// v2.40 section 2.3.3, X9.62 form 0x04 || X || Y).
Bytes EcPoint(const EccPublicKey& key) {
    // This 0x04 is the OCTET STRING tag, the one pushed after the length is the point's form byte,
    // which the length counts as well (hence the + 1). A 64-byte point gives 04 41 04 and then X
    // and Y, 67 bytes in all.
    Bytes out{0x04};
    AppendLength(out, key.GetECPointSize() + 1);
    out.push_back(0x04);
    const Bytes point = Raw(key.GetECPoint(), key.GetECPointSize());
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

// CKA_EC_PARAMS: the curve's namedCurve OID in DER.
Bytes EcParams(int nid) {
    // The first i2d call, without a buffer, just measures; the second writes. For P-256 the result
    // has 10 bytes: tag 06, length 08 and the eight bytes of the OID.
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    const int length = object != nullptr ? i2d_ASN1_OBJECT(object, nullptr) : 0;
    // A curve without an OID gives an empty CKA_EC_PARAMS instead of an error.
    if (length <= 0)
        return Bytes();
    Bytes out(static_cast<size_t>(length));
    // i2d_ASN1_OBJECT moves the pointer it is given past the bytes written, so it gets a copy and
    // not the vector's own pointer.
    unsigned char* cursor = out.data();
    i2d_ASN1_OBJECT(object, &cursor);
    return out;
}

// Selects by the mechanism number of the hash, not by a length. Each call makes a new object,
// which the caller fills by Update and Final or by SetHash. Null means an unsupported hash, which
// has to be tested wherever the number comes from the application.
std::unique_ptr<Hash> HashOfLength(CK_MECHANISM_TYPE algorithm) {
    switch (algorithm) {
    case CKM_SHA_1:
        return std::make_unique<HashSha1>();
    case CKM_SHA224:
        return std::make_unique<HashSha224>();
    case CKM_SHA256:
        return std::make_unique<HashSha256>();
    case CKM_SHA384:
        return std::make_unique<HashSha384>();
    case CKM_SHA512:
        return std::make_unique<HashSha512>();
    default:
        return nullptr;
    }
}

// The card's answer to the signature: first the size, then (with a buffer)
// the signature itself. The size is the key record's length (the modulus,
// or r||s of an EC key) when the record has one: the Starcos card classes
// answer no size query, they take only a buffer at least that large. The
// card's own answer counts only for a record without length.
template <class SignFn>
CK_RV RunSign(SignFn sign, unsigned int keyLength, unsigned char* signature, CK_ULONG* signatureLength) {
    // Both lengths are in bytes. With a record length of 256, a call without buffer returns 256
    // and a call with 128 bytes of room returns CKR_BUFFER_TOO_SMALL and 256, both without any
    // call to the card core.
    unsigned int needed = keyLength;
    int result = needed != 0 ? OK : sign(nullptr, &needed);
    if (result != OK)
        return CardResult(result);
    if (signature == nullptr) {
        *signatureLength = needed;
        return CKR_OK;
    }
    if (*signatureLength < needed) {
        *signatureLength = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    // Goes in as the room in the buffer and comes back as the length of the signature. The
    // caller's count is left alone when signing fails.
    unsigned int length = static_cast<unsigned int>(*signatureLength);
    result = sign(signature, &length);
    if (result == OK)
        *signatureLength = length;
    return CardResult(result);
}

// The attributes a key's card records give both of its objects: the key's
// use and the product's vendor attributes (token_objects.h).
void KeyUse(const CardCommonAttribute& record, const CardContainerRecord* container, Attributes& a,
            CK_ATTRIBUTE_TYPE encrypt) {
    // Three cases worked through: flags 0x10 give encryption and CKA_QELAPP; 0x50 give neither, as
    // the key is for signatures alone; 0x90 give CKA_ESIGN and nothing else. The parameter encrypt
    // names the attribute to fill, CKA_ENCRYPT for the public and CKA_DECRYPT for the private key,
    // so that equal flags give both halves of a pair the same answer.
    const uint32_t flags = record.m_flags;
    const bool esign = (flags & kEsignKey) != 0;
    const bool signatureOnly = (flags & kSigningKey) && (flags & kClientKey);
    a[encrypt] = Bool(!esign && !signatureOnly);
    a[QELCertMgrc::Vendor::CKA_ESIGN] = Bool(esign);
    a[QELCertMgrc::Vendor::CKA_QELAPP] = Bool(!esign && (flags & kSigningKey) && !(flags & kClientKey));
    a[QELCertMgrc::Vendor::CKA_TANDOR] = Bool(container && container->m_attr.m_flags == kTandorContainer);
}

// CKA_LABEL and CKA_ID of a certificate or key: its record's, or the ID the
// card core computed.
template <class Object>
void Names(ReaderCardPair& pair, Object& object, Attributes& a) {
    // One variable serves both getters: the label has to be copied before the call for the ID
    // overwrites its length.
    unsigned int length = 0;
    const char* label = object.GetAttrLabel(&pair, length);
    a[CKA_LABEL] = Text(label, length);
    const unsigned char* id = object.GetAttrId(&pair, length);
    a[CKA_ID] = Raw(id, length);
}

// The certificate's own attributes; its label and ID.
void CertificateAttributes(ReaderCardPair& pair, Certificate& certificate, Attributes& a) {
    a[CKA_CERTIFICATE_TYPE] = Value<CK_CERTIFICATE_TYPE>(CKC_X_509);
    a[CKA_VALUE] = Raw(certificate.GetCertificateData(), certificate.GetCertificateDataSize());
    a[CKA_SUBJECT] = Raw(certificate.GetSubjectDER(), certificate.GetSubjectDERSize());
    a[CKA_ISSUER] = Raw(certificate.GetIssuerDER(), certificate.GetIssuerDERSize());
    a[CKA_SERIAL_NUMBER] = Raw(certificate.GetSerialNumberDER(), certificate.GetSerialNumberDERSize());
    // The category by the record's kind (PKCS#11 v2.40, 4.6.2): a client
    // certificate is the token user's, a root an authority's, a partner
    // certificate another entity's; 0 (unspecified) else.
    CK_ULONG category = 0;
    // The first flag that fits decides, so a record marked as both client and root certificate is
    // category 1. Without a card record the category stays 0.
    if (const CardCertificateRecord* record = certificate.GetCardCertificateRecord(&pair)) {
        const uint32_t flags = record->m_attr.m_flags;
        if (flags & CardFlagClientCert)
            category = 1;
        else if (flags & CardFlagRootCert)
            category = 2;
        else if (flags & CardFlagPartnerCert)
            category = 3;
    }
    a[CKA_CERTIFICATE_CATEGORY] = Value<CK_ULONG>(category);
    Names(pair, certificate, a);
}

void PublicKeyAttributes(ReaderCardPair& pair, AsymPublicKey& key, Attributes& a) {
    a[CKA_VERIFY] = Bool(true);
    a[CKA_WRAP] = Bool(false);
    a[CKA_DERIVE] = Bool(false);
    a[CKA_LOCAL] = Bool(false);
    // The key type is set inside the two branches. A key of neither class has no CKA_KEY_TYPE, and
    // a search by key type passes it over.
    if (auto* rsa = dynamic_cast<RsaPublicKey*>(&key)) {
        a[CKA_KEY_TYPE] = Value<CK_KEY_TYPE>(CKK_RSA);
        a[CKA_MODULUS] = Raw(rsa->GetModulus(), rsa->GetModulusSize());
        a[CKA_PUBLIC_EXPONENT] = Raw(rsa->GetExponent(), rsa->GetExponentSize());
        // Counted from whole bytes: a modulus of 256 bytes gives 2048.
        a[CKA_MODULUS_BITS] = Value<CK_ULONG>(rsa->GetModulusSize() * 8);
    } else if (auto* ecc = dynamic_cast<EccPublicKey*>(&key)) {
        a[CKA_KEY_TYPE] = Value<CK_KEY_TYPE>(CKK_EC);
        a[CKA_EC_PARAMS] = EcParams(ecc->GetCurveNID());
        a[CKA_EC_POINT] = EcPoint(*ecc);
    }
    // A key without a record counts as able to encrypt. Its three vendor attributes are then
    // absent, not false, so a search for CKA_ESIGN false does not find it.
    CardPublicKeyRecord* record = key.GetCardPublicKeyRecord(&pair);
    if (record)
        KeyUse(record->m_attr, pair.FindCardContainerRecord(record), a, CKA_ENCRYPT);
    else
        a[CKA_ENCRYPT] = Bool(true);
    Names(pair, key, a);
}

// No CKA_MODULUS: a search by modulus must find the public key alone, also
// in a logged-in session.
void PrivateKeyAttributes(ReaderCardPair& pair, AsymPrivateKey& key, Attributes& a) {
    // Whatever is not an EC private key is reported as RSA; CheckSignKey divides the keys by the
    // same test.
    a[CKA_KEY_TYPE] = Value<CK_KEY_TYPE>(key.GetKeyType() == KeyTypeEccPrivate ? CKK_EC : CKK_RSA);
    a[CKA_SIGN] = Bool(true);
    a[CKA_SENSITIVE] = Bool(true);
    a[CKA_EXTRACTABLE] = Bool(false);
    a[CKA_ALWAYS_SENSITIVE] = Bool(true);
    a[CKA_NEVER_EXTRACTABLE] = Bool(true);
    // Tells applications that no separate login is asked for before each signature.
    a[CKA_ALWAYS_AUTHENTICATE] = Bool(false);
    a[CKA_UNWRAP] = Bool(false);
    a[CKA_DERIVE] = Bool(false);
    a[CKA_LOCAL] = Bool(false);
    CardPrivateKeyRecord* record = key.GetCardPrivateKeyRecord(&pair);
    if (record)
        KeyUse(record->m_attr, pair.FindCardContainerRecord(record), a, CKA_DECRYPT);
    else
        a[CKA_DECRYPT] = Bool(true);
    Names(pair, key, a);
}

void FileAttributes(ReaderCardPair& pair, FileStorage& storage, Attributes& a) {
    a[CKA_VALUE] = Raw(storage.GetFileStorageData(), storage.GetFileStorageDataSize());
    unsigned int length = 0;
    const char* label = storage.GetAttrLabel(&pair, length);
    a[CKA_LABEL] = Text(label, length);
    // A file has no key: the record's ID when it has one, else the (empty)
    // CryptokiID.
    const tKeyIdentifier& cryptokiId = storage.GetCoreObjectFlags()->m_cryptokiId;
    // Pointer and length belong together: below, the record's ID replaces both or neither, and the
    // bytes are copied at the end.
    const unsigned char* id = cryptokiId.m_data;
    length = cryptokiId.m_length;
    if (const CardFileStorageRecord* record = storage.GetCardFileStorageRecord(&pair)) {
        unsigned int recordIdLength = 0;
        const unsigned char* recordId = record->m_attr.GetId(recordIdLength);
        if (recordId != nullptr && recordIdLength != 0) {
            id = recordId;
            length = recordIdLength;
        }
    }
    a[CKA_ID] = Raw(id, length);
}

}  // namespace

// Codes not listed here become CKR_FUNCTION_FAILED, so a new core result that applications should
// tell apart needs its own case. Access denied becomes CKR_USER_NOT_LOGGED_IN, which points the
// application to a login.
CK_RV CardResult(int result) {
    switch (result) {
    case OK:
        return CKR_OK;
    case ERR_BUFFER_TOO_SMALL:
        return CKR_BUFFER_TOO_SMALL;
    case ERR_CARD_ACCESS_DENIED:
        return CKR_USER_NOT_LOGGED_IN;
    case ERR_CARD_NOT_PRESENT:
        return CKR_TOKEN_NOT_PRESENT;
    case ERR_CARD_NO_MEMORY:
    case ERR_CARD_OBJECT_ID_OVERFLOW:
    case kNoFreeEsignSlot:
        // No room for the file, no object id left, no free eSign slot.
        return CKR_DEVICE_MEMORY;
    case ERR_CARD_OBJECT_NOT_FOUND:
        return CKR_OBJECT_HANDLE_INVALID;
    default:
        return CKR_FUNCTION_FAILED;
    }
}

TokenObjects::TokenObjects() = default;
// Defined here, where CoreObjectList is a complete type, as the deletion of m_list requires.
TokenObjects::~TokenObjects() = default;

// CheckSignKey accepts exactly this list and Sign has a case for each entry, so a new mechanism
// has to be added in both places. A further EC mechanism also needs a change to the key type test
// in CheckSignKey.
const std::vector<CK_MECHANISM_TYPE>& TokenObjects::Mechanisms() {
    static const std::vector<CK_MECHANISM_TYPE> mechanisms{CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                                           CKM_RSA_PKCS_PSS, CKM_ECDSA};
    return mechanisms;
}

// Handles are derived from kind and object id, so an object that keeps both has the same handle
// after a rebuild. Pointers obtained from Lookup do not outlast this call.
void TokenObjects::Rebuild(ReaderCardPair& pair) {
    // The entries go before the list is replaced, because they point to objects of the old one.
    m_entries.clear();
    m_list = std::make_unique<CoreObjectList>();
    m_list->AddAllObjectFromCard(&pair);
    // The position of the list's iteration, not a PKCS#11 handle.
    unsigned int handle = 0;
    for (CoreObject* object = m_list->GetFirst(handle, false); object != nullptr;
         object = m_list->GetNext(handle, false)) {
        // Has to come before the attributes are collected, since FileAttributes reads the
        // CryptokiID and Names may get a computed ID.
        object->SetCryptokiID(&pair);
        // Starts as a data object, private or not by the object's own flag; the branches below
        // correct the class.
        Entry entry{CKO_DATA, object->GetCoreObjectFlags()->m_flag1 != 0, object, {}};
        auto& a = entry.attributes;
        Kind kind = kData;
        if (auto* certificate = dynamic_cast<Certificate*>(object)) {
            kind = kCertificate;
            entry.objectClass = CKO_CERTIFICATE;
            CertificateAttributes(pair, *certificate, a);
        } else if (auto* publicKey = dynamic_cast<AsymPublicKey*>(object)) {
            kind = kPublicKey;
            entry.objectClass = CKO_PUBLIC_KEY;
            PublicKeyAttributes(pair, *publicKey, a);
        } else if (auto* privateKey = dynamic_cast<AsymPrivateKey*>(object)) {
            kind = kPrivateKey;
            entry.objectClass = CKO_PRIVATE_KEY;
            // A private key needs a login whatever the object's own flag says.
            entry.isPrivate = true;
            PrivateKeyAttributes(pair, *privateKey, a);
        } else if (auto* storage = dynamic_cast<FileStorage*>(object)) {
            FileAttributes(pair, *storage, a);
        } else {
            // An object of another type gets no entry, and so no handle.
            continue;
        }
        a[CKA_CLASS] = Value<CK_OBJECT_CLASS>(entry.objectClass);
        a[CKA_TOKEN] = Bool(true);
        a[CKA_PRIVATE] = Bool(entry.isPrivate);
        a[CKA_MODIFIABLE] = Bool(false);
        // Comes last, because a refers to the map inside the entry that is moved away here. If two
        // objects give the same handle, the later one takes the place of the earlier.
        m_entries[MakeHandle(kind, object->GetCardObjectId())] = std::move(entry);
    }
}

// An empty template matches every object the session may see. With several attributes all have to
// match, and the first mismatch ends the comparison for that object.
std::vector<CK_OBJECT_HANDLE> TokenObjects::Find(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool loggedIn) const {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto& [handle, entry] : m_entries) {
        if (entry.isPrivate && !loggedIn)
            continue;
        bool match = true;
        for (CK_ULONG i = 0; match && i < count; ++i) {
            const auto found = entry.attributes.find(attributes[i].type);
            const auto* value = static_cast<const unsigned char*>(attributes[i].pValue);
            // An attribute the object lacks is a mismatch, as is a different length. An empty
            // value matches a template length of 0 without a look at the pointer, which may then
            // be null.
            match = found != entry.attributes.end() && found->second.size() == attributes[i].ulValueLen &&
                    (found->second.empty() ||
                     (value && std::memcmp(found->second.data(), value, found->second.size()) == 0));
        }
        if (match)
            handles.push_back(handle);
    }
    return handles;
}

// A private object without login looks exactly like an unknown handle, so its existence is not
// given away. Callers that pass true for loggedIn, such as Sign and KeyPin, leave the login
// question to their own caller and the card.
const TokenObjects::Entry* TokenObjects::Lookup(CK_OBJECT_HANDLE handle, bool loggedIn) const {
    const auto found = m_entries.find(handle);
    if (found == m_entries.end() || (found->second.isPrivate && !loggedIn))
        return nullptr;
    return &found->second;
}

CK_RV TokenObjects::GetAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count,
                                  bool loggedIn) const {
    const Entry* entry = Lookup(handle, loggedIn);
    if (!entry)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!attributes && count > 0)
        return CKR_ARGUMENTS_BAD;
    // The loop goes on after a failure, so that every attribute of the template gets its own
    // answer in ulValueLen, as C_GetAttributeValue demands.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const auto found = entry->attributes.find(attribute.type);
        if (found == entry->attributes.end()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // Set without a condition, whereas the short buffer below sets its code just when none
            // is set yet: with both in one template the result is CKR_ATTRIBUTE_TYPE_INVALID, in
            // whichever order they come.
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!attribute.pValue) {
            // A null pValue asks for the size and is no error.
            attribute.ulValueLen = found->second.size();
        } else if (attribute.ulValueLen < found->second.size()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK)
                rv = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!found->second.empty())
                std::memcpy(attribute.pValue, found->second.data(), found->second.size());
            attribute.ulValueLen = found->second.size();
        }
    }
    return rv;
}

CK_RV TokenObjects::CheckSignKey(CK_OBJECT_HANDLE handle, const CK_MECHANISM& mechanism, bool loggedIn) const {
    const Entry* entry = Lookup(handle, loggedIn);
    if (!entry)
        return CKR_KEY_HANDLE_INVALID;
    if (entry->objectClass != CKO_PRIVATE_KEY)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const auto& mechanisms = Mechanisms();
    if (std::find(mechanisms.begin(), mechanisms.end(), mechanism.mechanism) == mechanisms.end())
        return CKR_MECHANISM_INVALID;
    // The cast needs no check of its own: Rebuild gives the class CKO_PRIVATE_KEY to nothing but
    // an AsymPrivateKey.
    const bool ecKey = static_cast<const AsymPrivateKey*>(entry->object)->GetKeyType() == KeyTypeEccPrivate;
    // Works in both directions: an EC key is refused for every RSA mechanism, an RSA key for
    // CKM_ECDSA.
    if (ecKey != (mechanism.mechanism == CKM_ECDSA))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (mechanism.mechanism == CKM_RSA_PKCS_PSS) {
        // The card signs PSS with a salt as long as the digest, MGF1 over
        // the same hash.
        const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism.pParameter);
        if (!params || mechanism.ulParameterLen != sizeof *params)
            return CKR_MECHANISM_PARAM_INVALID;
        const std::unique_ptr<Hash> hash = HashOfLength(params->hashAlg);
        // With SHA-256 the salt length has to be 32, with SHA-1 it has to be 20.
        if (!hash || params->sLen != hash->GetSize())
            return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// What data holds depends on the mechanism: the whole message for the two that hash, the finished
// digest for PSS, and for the others bytes that are passed on unhashed. A null signature asks for
// the size. The login is not checked here; a card that refuses for want of a PIN answers through
// CardResult.
CK_RV TokenObjects::Sign(ReaderCardPair& pair, CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE mechanism,
                         const std::vector<unsigned char>& parameter, const unsigned char* data, CK_ULONG length,
                         unsigned char* signature, CK_ULONG* signatureLength) const {
    const Entry* entry = Lookup(handle, true);
    if (!entry || entry->objectClass != CKO_PRIVATE_KEY)
        return CKR_KEY_HANDLE_INVALID;
    auto* key = static_cast<AsymPrivateKey*>(entry->object);
    const CardPrivateKeyRecord* record = key->GetCardPrivateKeyRecord(&pair);
    if (!record)
        return CKR_KEY_HANDLE_INVALID;
    const auto size = static_cast<unsigned int>(length);
    std::unique_ptr<Hash> hash;
    SignatureScheme scheme = SignatureSchemePkcs1;
    switch (mechanism) {
    case CKM_RSA_PKCS:
        // A DigestInfo is signed as the hash it names; other input as it is.
        hash.reset(Hash::FromDigestInfo(data, size));
        break;
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
        // The mechanism is one of two known here, so the hash cannot be null and is used without a
        // test.
        hash = HashOfLength(mechanism == CKM_SHA1_RSA_PKCS ? CKM_SHA_1 : CKM_SHA256);
        hash->Update(data, size);
        hash->Final();
        break;
    case CKM_RSA_PKCS_PSS: {
        // Copied into a zeroed structure, since the stored bytes need not be aligned for it and
        // may be fewer. An empty parameter leaves hashAlg 0, which names no hash and ends in
        // CKR_DATA_LEN_RANGE below.
        CK_RSA_PKCS_PSS_PARAMS params{};
        std::memcpy(&params, parameter.data(), std::min(parameter.size(), sizeof params));
        hash = HashOfLength(params.hashAlg);
        // Has to precede SetHash, which receives a pointer without a length.
        if (!hash || size != hash->GetSize())
            return CKR_DATA_LEN_RANGE;
        hash->SetHash(data);
        scheme = SignatureSchemePss;
        break;
    }
    case CKM_ECDSA:
        // No hash object is made, so the input reaches the key as raw bytes in the last call
        // below.
        scheme = SignatureSchemeEcdsa;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (hash)
        return RunSign([&](unsigned char* out,
                           unsigned int* outLength) { return key->Sign(&pair, hash.get(), out, outLength, scheme); },
                       record->m_keyLength, signature, signatureLength);
    return RunSign([&](unsigned char* out,
                       unsigned int* outLength) { return key->Sign(&pair, data, size, out, outLength, scheme); },
                   record->m_keyLength, signature, signatureLength);
}

// Does not report errors: an unknown handle, an object that is no private key, a missing record
// and an authentication id of 0 all give CardAuthPin.
CardAuthId TokenObjects::KeyPin(ReaderCardPair& pair, CK_OBJECT_HANDLE handle) const {
    const Entry* entry = Lookup(handle, true);
    const CardPrivateKeyRecord* record =
        entry && entry->objectClass == CKO_PRIVATE_KEY
            ? static_cast<AsymPrivateKey*>(entry->object)->GetCardPrivateKeyRecord(&pair)
            : nullptr;
    return record && record->m_attr.m_authId != 0 ? static_cast<CardAuthId>(record->m_attr.m_authId) : CardAuthPin;
}

// Any object of a container can name it: the handle leads to the object, its record and from there
// to the container. An object without record or container gives CKR_OBJECT_HANDLE_INVALID. The
// entries stay as they were until the next Rebuild.
CK_RV TokenObjects::DeleteContainer(ReaderCardPair& pair, CK_OBJECT_HANDLE handle) const {
    const Entry* entry = Lookup(handle, true);
    if (!entry)
        return CKR_OBJECT_HANDLE_INVALID;
    CardContainerRecord* container = nullptr;
    CoreObject* object = entry->object;
    if (auto* certificate = dynamic_cast<Certificate*>(object)) {
        if (CardCertificateRecord* record = certificate->GetCardCertificateRecord(&pair))
            container = pair.FindCardContainerRecord(record);
    } else if (auto* publicKey = dynamic_cast<AsymPublicKey*>(object)) {
        if (CardPublicKeyRecord* record = publicKey->GetCardPublicKeyRecord(&pair))
            container = pair.FindCardContainerRecord(record);
    } else if (auto* privateKey = dynamic_cast<AsymPrivateKey*>(object)) {
        if (CardPrivateKeyRecord* record = privateKey->GetCardPrivateKeyRecord(&pair))
            container = pair.FindCardContainerRecord(record);
    } else if (auto* storage = dynamic_cast<FileStorage*>(object)) {
        // Files have no container search of their own: their record names
        // the container's object id.
        CardFileStorageRecord* record = storage->GetCardFileStorageRecord(&pair);
        List<CardContainerRecord>* containers = record ? pair.GetCardContainerList(false) : nullptr;
        unsigned int at = 0;
        // Takes the first container with a matching object id; the test of container in the
        // condition ends the loop after it.
        for (CardContainerRecord* c = containers ? containers->GetFirst(at) : nullptr; c && !container;
             c = containers->GetNext(at))
            if (c->m_attr.GetObjectId() == record->m_attr.GetContainerId())
                container = c;
    }
    if (!container)
        return CKR_OBJECT_HANDLE_INVALID;
    return CardResult(pair.DeleteContainer(container, true, false));
}

// Deletes by the object's own record, not its container, and respects the session's login: a
// private object is not found without one. The entry itself remains in the map until Rebuild.
CK_RV TokenObjects::Destroy(ReaderCardPair& pair, CK_OBJECT_HANDLE handle, bool loggedIn) const {
    const Entry* entry = Lookup(handle, loggedIn);
    if (!entry)
        return CKR_OBJECT_HANDLE_INVALID;
    CoreObject* object = entry->object;
    // Stands when the object has no card record, and CardResult turns it into
    // CKR_OBJECT_HANDLE_INVALID.
    int result = ERR_CARD_OBJECT_NOT_FOUND;
    if (auto* certificate = dynamic_cast<Certificate*>(object)) {
        if (CardCertificateRecord* record = certificate->GetCardCertificateRecord(&pair))
            result = pair.DeleteCertificate(record);
    } else if (auto* publicKey = dynamic_cast<AsymPublicKey*>(object)) {
        // Either half of a key pair leads to the same core call, with null in the place of the
        // record that the handle does not name.
        if (CardPublicKeyRecord* record = publicKey->GetCardPublicKeyRecord(&pair))
            result = pair.DeleteKeyPair(nullptr, record);
    } else if (auto* privateKey = dynamic_cast<AsymPrivateKey*>(object)) {
        if (CardPrivateKeyRecord* record = privateKey->GetCardPrivateKeyRecord(&pair))
            result = pair.DeleteKeyPair(record, nullptr);
    } else if (auto* storage = dynamic_cast<FileStorage*>(object)) {
        if (CardFileStorageRecord* record = storage->GetCardFileStorageRecord(&pair))
            result = (record->m_attr.m_flags & CardFlagFileRequest) ? pair.DeleteCertificateRequest(record)
                                                                    : pair.DeleteFileStorage(record);
    }
    return CardResult(result);
}

// Compares the full object id, not the 24 bits kept in the handle. The class is needed as well,
// because objects of different classes may share an id.
CK_OBJECT_HANDLE TokenObjects::HandleOf(CK_OBJECT_CLASS objectClass, unsigned int objectId) const {
    for (const auto& [handle, entry] : m_entries)
        if (entry.objectClass == objectClass && entry.object->GetCardObjectId() == objectId)
            return handle;
    return 0;
}

}  // namespace card_module
