/*
 * Turns PKCS#11 templates into writes on the card in two stages. ReadKeyPairRequest and
 * ReadObjectRequest check the caller's templates without touching the card and fill a request;
 * GenerateKeyPair and CreateObject carry that request out on a ReaderCardPair. The checks of the
 * first stage share Template objects, which gather faults as values are read, so a fault has to be
 * asked for again after the last read. In the second stage an object is created first and its
 * label or ID written to its record afterwards; if that update fails, the new object is deleted
 * again. Object ids are handed back only on success.
 */
#include "token_writes.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"
#include "token_objects.h"

namespace card_module {

namespace {

using namespace Cardloft::Core;

// The card classes' generation flags (Starcos key generation).
constexpr int kRsa2048 = 0x20;
constexpr int kRsa4096 = 0x400;
constexpr int kEc = 0x200;
// The use bits are combined with one size bit. RSA 1024 has no size bit of its own, so its flags
// hold use bits only.
constexpr int kSigning = 0x10;
constexpr int kClient = 0x40;
constexpr int kEsign = 0x80;
// A flag of the container, passed to CreateContainer; it is not part of a key's generation flags,
// where a TANDOR request shows as kEsign.
constexpr int kTandorContainer = 8;
// The files of the card's DATA container, as the file storage keeps them.
constexpr unsigned int kDataContainer = 0x100;
constexpr int kPrivateFile = 0x02;
// DER of the namedCurve OID of P-384 (secp384r1, 1.3.132.0.34), the one
// curve of the card classes.
const Bytes kP384{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
// In bytes; the limit for CKA_ID on every card type, unlike the label's limit, which depends on
// the type.
constexpr unsigned int kMaxIdLength = 32;

// One template, read by attribute type. A malformed entry (a value of the
// wrong size, a null value with a length) or an attribute given twice is
// kept as the template's fault and reported by Fault.
class Template {
public:
    // Copies every value, so the caller's memory is not read again once the constructor is done. A
    // fault does not stop the loop, and a later one replaces an earlier one.
    Template(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
        for (CK_ULONG i = 0; attributes && i < count; ++i) {
            const CK_ATTRIBUTE& a = attributes[i];
            if (!a.pValue && a.ulValueLen != 0 && a.ulValueLen != CK_UNAVAILABLE_INFORMATION)
                m_fault = CKR_ATTRIBUTE_VALUE_INVALID;
            const auto* bytes = static_cast<const unsigned char*>(a.pValue);
            // emplace leaves an existing entry alone: of an attribute given twice the first value
            // stays readable, but the template is at fault.
            if (!m_values.emplace(a.type, bytes ? Bytes(bytes, bytes + a.ulValueLen) : Bytes()).second)
                m_fault = CKR_TEMPLATE_INCONSISTENT;
        }
        // A null array with a count of 0 is a valid empty template; only a null array that claims
        // entries is refused.
        if (!attributes && count > 0)
            m_fault = CKR_ARGUMENTS_BAD;
    }
    CK_RV Fault() const { return m_fault; }

    // An attribute that is absent gives nullopt, one given with no bytes gives an empty value.
    // Callers rely on the difference, for instance to tell an empty CKA_ID from none.
    std::optional<Bytes> Value(CK_ATTRIBUTE_TYPE type) const {
        const auto found = m_values.find(type);
        return found == m_values.end() ? std::nullopt : std::optional<Bytes>(found->second);
    }
    // nullopt means either absent or of the wrong size; only the second sets the fault. A caller
    // that needs to tell them apart must look at Fault before it reports a missing attribute.
    template <class T>
    std::optional<T> Number(CK_ATTRIBUTE_TYPE type) {
        const std::optional<Bytes> value = Value(type);
        if (!value)
            return std::nullopt;
        if (value->size() != sizeof(T)) {
            m_fault = CKR_ATTRIBUTE_VALUE_INVALID;
            return std::nullopt;
        }
        T number{};
        // Copied rather than cast, because the stored bytes carry no promise of alignment for T.
        std::memcpy(&number, value->data(), sizeof number);
        return number;
    }
    // Absent and malformed both read as false, but a malformed value leaves a fault behind. A
    // caller has to read Fault after its last call of this.
    bool True(CK_ATTRIBUTE_TYPE type) { return Number<CK_BBOOL>(type).value_or(CK_FALSE) != CK_FALSE; }

private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> m_values;
    CK_RV m_fault = CKR_OK;
};

// A boolean that every object of a kind has on the card, whatever a
// template asks.
struct Fixed {
    // An attribute the template leaves out is accepted; one it gives must agree with the value
    // here.
    CK_ATTRIBUTE_TYPE type;
    bool value;
};
const Fixed kPublicKeyFixed[] = {{CKA_TOKEN, true}, {CKA_PRIVATE, false}, {CKA_MODIFIABLE, false},
                                 {CKA_WRAP, false}, {CKA_DERIVE, false},  {CKA_TRUSTED, false}};
// The card never lets a private key out, and asks for no second login.
const Fixed kPrivateKeyFixed[] = {{CKA_TOKEN, true},
                                  {CKA_PRIVATE, true},
                                  {CKA_MODIFIABLE, false},
                                  {CKA_SENSITIVE, true},
                                  {CKA_EXTRACTABLE, false},
                                  {CKA_UNWRAP, false},
                                  {CKA_DERIVE, false},
                                  {CKA_WRAP_WITH_TRUSTED, false},
                                  {CKA_ALWAYS_AUTHENTICATE, false}};
// CKA_PRIVATE is not listed because a data object may be either; ReadObjectRequest refuses it for
// certificates itself.
const Fixed kObjectFixed[] = {{CKA_TOKEN, true}, {CKA_MODIFIABLE, false}};

template <size_t N>
CK_RV CheckFixed(Template& t, const Fixed (&fixed)[N]) {
    // A contradiction returns at once, while a value of the wrong size reads as absent and comes
    // out through the fault after the loop.
    for (const Fixed& f : fixed) {
        const std::optional<CK_BBOOL> value = t.Number<CK_BBOOL>(f.type);
        if (value && (*value != CK_FALSE) != f.value)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return t.Fault();
}

// CKA_CLASS and CKA_KEY_TYPE, where given, name the object asked for.
CK_RV CheckKind(Template& t, CK_OBJECT_CLASS objectClass, std::optional<CK_KEY_TYPE> keyType) {
    // Both numbers are read before either is compared, so a wrong size in one is recorded even
    // when the other is fine. A mismatch takes precedence over such a fault.
    const std::optional<CK_OBJECT_CLASS> givenClass = t.Number<CK_OBJECT_CLASS>(CKA_CLASS);
    const std::optional<CK_KEY_TYPE> givenType = t.Number<CK_KEY_TYPE>(CKA_KEY_TYPE);
    if ((givenClass && *givenClass != objectClass) || (keyType && givenType && *givenType != *keyType))
        return CKR_TEMPLATE_INCONSISTENT;
    return t.Fault();
}

// The label and ID of a template, within what a record of the card type
// holds.
CK_RV ReadNames(Template& t, CardType type, RecordNames& names) {
    names.label = t.Value(CKA_LABEL);
    names.id = t.Value(CKA_ID);
    // Counted in bytes of UTF-8, not in characters: 30 letters of two bytes each make 60 bytes,
    // which is refused for CardTypeStarcos30 and accepted for the other types.
    const size_t labelMax = type == CardTypeStarcos30 ? 40 : 80;
    if ((names.label && names.label->size() > labelMax) || (names.id && names.id->size() > kMaxIdLength))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return t.Fault();
}

// On the other types a template with CKA_ESIGN still gets the eSign flags, but the slot's limits
// on key size and deciphering do not apply.
bool HasEsignSlots(CardType type) {
    return type == CardTypeStarcos35eSign || type == CardTypeStarcos37;
}

// The key size's flag: RSA 1024 and 2048 on every card, 4096 on 3.7; an
// eSign slot holds RSA 2048, on 3.7 also 4096.
CK_RV RsaSizeFlags(Template& publicPart, CardType type, bool esignSlot, int& flags) {
    const std::optional<CK_ULONG> bits = publicPart.Number<CK_ULONG>(CKA_MODULUS_BITS);
    // A size of the wrong length has already set the fault and must be reported as such; without
    // this test it would look like a missing attribute.
    if (!bits)
        return publicPart.Fault() != CKR_OK ? publicPart.Fault() : CKR_TEMPLATE_INCOMPLETE;
    Bytes exponent = publicPart.Value(CKA_PUBLIC_EXPONENT).value_or(Bytes{0x01, 0x00, 0x01});
    // Leading zeros do not change the number: 00 01 00 01 becomes 01 00 01 and passes. An exponent
    // of zeros only becomes empty and is refused.
    exponent.erase(exponent.begin(), std::find_if(exponent.begin(), exponent.end(), [](auto b) { return b != 0; }));
    if (exponent != Bytes{0x01, 0x00, 0x01})
        return CKR_ATTRIBUTE_VALUE_INVALID;  // the card generates with 65537 only
    if (*bits == 2048)
        flags = kRsa2048;
    else if (*bits == 4096 && type == CardTypeStarcos37)
        flags = kRsa4096;
    else if (*bits == 1024 && !esignSlot)
        flags = 0;
    else
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

// The flags of the generation the templates choose (token_writes.h).
CK_RV GenerationFlags(const CK_MECHANISM& mechanism, Template& publicPart, Template& privatePart, CardType type,
                      KeyPairRequest& request) {
    const bool ec = mechanism.mechanism == CKM_EC_KEY_PAIR_GEN;
    // CKA_TANDOR implies an eSign key, and either template may carry the attribute. The public one
    // is read only when the private one does not say true.
    const bool esign =
        privatePart.True(QELCertMgrc::Vendor::CKA_ESIGN) || publicPart.True(QELCertMgrc::Vendor::CKA_ESIGN) ||
        privatePart.True(QELCertMgrc::Vendor::CKA_TANDOR) || publicPart.True(QELCertMgrc::Vendor::CKA_TANDOR);
    const bool qelApp =
        privatePart.True(QELCertMgrc::Vendor::CKA_QELAPP) || publicPart.True(QELCertMgrc::Vendor::CKA_QELAPP);
    const bool decrypt = privatePart.True(CKA_DECRYPT) || publicPart.True(CKA_ENCRYPT);
    request.tandor =
        privatePart.True(QELCertMgrc::Vendor::CKA_TANDOR) || publicPart.True(QELCertMgrc::Vendor::CKA_TANDOR);
    const bool esignSlot = esign && HasEsignSlots(type);
    // The key of an eSign slot only signs.
    if (esignSlot && decrypt)
        return CKR_TEMPLATE_INCONSISTENT;
    // The value for EC; in the RSA case RsaSizeFlags overwrites it, with 0 for 1024 bits.
    int size = kEc;
    if (ec) {
        const std::optional<Bytes> curve = publicPart.Value(CKA_EC_PARAMS);
        if (!curve)
            return CKR_TEMPLATE_INCOMPLETE;
        if (*curve != kP384)
            return CKR_CURVE_NOT_SUPPORTED;
    } else if (const CK_RV rv = RsaSizeFlags(publicPart, type, esignSlot, size); rv != CKR_OK) {
        return rv;
    }
    // The order decides when several attributes are set: eSign wins over CKA_QELAPP. For RSA 2048
    // the results are 0x20 + 0x80 + 0x10 = 0xB0 for eSign, 0x30 for CKA_QELAPP, 0x70 for a plain
    // signing key and 0x60 when the template asks to decipher.
    if (esign)
        request.flags = size | kEsign | kSigning;
    else if (qelApp)
        request.flags = size | kSigning;
    else
        request.flags = size | kClient | (decrypt ? 0 : kSigning);
    return CKR_OK;
}

// The key container of a new pair: the card's container of the pair's
// label, or a new one (`made`).
int KeyContainer(ReaderCardPair& pair, const KeyPairRequest& request, CardContainerRecord*& container, bool& made) {
    // The private key's label wins whenever it is given, even if empty; the public key's label
    // counts only when the private template has none.
    const std::optional<Bytes>& label =
        request.privateNames.label ? request.privateNames.label : request.publicNames.label;
    const Card::WString name = label && !label->empty() ? Utf8ToQELStringW(reinterpret_cast<const char*>(label->data()),
                                                                           static_cast<int>(label->size()))
                                                        : Card::WString();
    if (!pair.GetCardContainerList(false))
        return ERR_OPERATION_FAILED;
    // Without a name there is nothing to search for, so such a pair gets a new container each
    // time.
    container = name.empty() ? nullptr : pair.FindCardContainerRecord(name, CardObjectType{});
    if (container)
        return OK;
    const int result =
        pair.CreateContainer(name, request.tandor ? kTandorContainer : 0, CardObjectType{}, &container, false);
    // A container created under a changed name is still a success and still new. `made` must be
    // true for it, or GenerateKeyPair would leave it behind after a failure.
    made = result == OK || result == WARN_CARD_CONTAINER_NAME_CHANGED;
    return made ? OK : result;
}

// Puts the template's label and ID into the record's header; false when
// the template gives neither.
bool Name(CardCommonAttribute& attribute, const RecordNames& names) {
    // SetId clears the long label too: the ID goes first.
    if (names.id)
        attribute.SetId(names.id->data(), static_cast<unsigned int>(names.id->size()));
    if (names.label)
        attribute.SetLabelUtf8(reinterpret_cast<const char*>(names.label->data()),
                               static_cast<unsigned int>(names.label->size()));
    // This changes the record in memory only; true tells the caller that an update call is needed
    // to bring it to the card.
    return names.id || names.label;
}

// The public key of a certificate's DER, or null.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> CertificateKey(const Bytes& der) {
    // d2i_X509 moves the pointer it is given, so it gets a copy of the start address.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                            X509_free);
    // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
    // is freed here. Bytes that do not decode give null.
    return {certificate ? X509_get_pubkey(certificate.get()) : nullptr, EVP_PKEY_free};
}

// Compares values rather than bytes, so leading zeros on either side do not matter. OpenSSL
// allocates `ours` because it starts as null; both numbers are freed on every path, and BN_free
// accepts null.
bool SameNumber(EVP_PKEY* key, const char* name, const unsigned char* bytes, unsigned int length) {
    BIGNUM* ours = nullptr;
    BIGNUM* theirs = BN_bin2bn(bytes, static_cast<int>(length), nullptr);
    const bool same = EVP_PKEY_get_bn_param(key, name, &ours) == 1 && theirs && BN_cmp(ours, theirs) == 0;
    BN_free(ours);
    BN_free(theirs);
    return same;
}

// Whether the card's public key is the certificate's: the modulus and
// exponent, or the EC point (the card keeps X || Y, the certificate the
// uncompressed form 04 || X || Y).
bool SameKey(EVP_PKEY* key, const CardPublicKey& value) {
    // The class of the card's key picks the comparison. The certificate's key type is tested
    // first, so an RSA key never matches an EC certificate.
    if (const auto* rsa = dynamic_cast<const CardPublicKeyRSA*>(&value))
        return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
               SameNumber(key, OSSL_PKEY_PARAM_RSA_N, rsa->GetModulus(), rsa->GetModulusSize()) &&
               SameNumber(key, OSSL_PKEY_PARAM_RSA_E, rsa->GetExponent(), rsa->GetExponentSize());
    const auto* ecc = dynamic_cast<const CardPublicKeyECC*>(&value);
    unsigned char point[256];
    size_t length = 0;
    if (!ecc || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1)
        return false;
    const unsigned char* ours = point;
    // For P-384 the certificate's point has 1 + 48 + 48 = 97 bytes and the card's 96; skipping the
    // 04 lines the two up.
    if (length == ecc->GetECPointSize() + 1 && point[0] == 0x04) {
        ++ours;
        --length;
    }
    // The lengths must agree before memcmp runs, or it could read past the card's point.
    return length == ecc->GetECPointSize() && std::memcmp(ours, ecc->GetECPoint(), length) == 0;
}

// The card's public-key record whose key the certificate carries, or null.
CardPublicKeyRecord* KeyOfCertificate(ReaderCardPair& pair, const Bytes& der) {
    const auto key = CertificateKey(der);
    // A certificate without a readable key leaves the list null, and the loop below then ends
    // before its first turn.
    List<CardPublicKeyRecord>* keys = key ? pair.GetCardPublicKeyList(false) : nullptr;
    unsigned int handle = 0;
    for (CardPublicKeyRecord* record = keys ? keys->GetFirst(handle) : nullptr; record;
         record = keys->GetNext(handle)) {
        // Entries of records that left the card stay in the list, cleared.
        if (record->m_recordNumber == 0 && record->m_attr.GetObjectId() == 0)
            continue;
        // A record whose key value cannot be had is passed over, and the search goes on with the
        // next one.
        const CardPublicKey* value = pair.GetCardPublicKey(record, false);
        if (value && SameKey(key.get(), *value))
            return record;
    }
    return nullptr;
}

// A certificate beside its key, as a root or as a partner certificate.
int CreateCertificate(ReaderCardPair& pair, const ObjectRequest& request, CardCertificateRecord*& record) {
    CardCertificate value(request.value.data(), static_cast<unsigned int>(request.value.size()));
    // The PKCS#11 categories: 2 is an authority, 3 another entity. The first becomes a root
    // without a search for a key, the second a partner certificate even if the card holds its key.
    // With 0, 1 or no category the key decides, and without a match the certificate is stored as a
    // partner's.
    if (request.category == 2)
        return pair.CreateCertificateRoot(&value, &record);
    CardPublicKeyRecord* key = request.category == 3 ? nullptr : KeyOfCertificate(pair, request.value);
    return key ? pair.CreateCertificateClient(&value, key, &record) : pair.CreateCertificatePartner(&value, &record);
}

}  // namespace

CK_RV ReadKeyPairRequest(const CK_MECHANISM& mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                         const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CardType type,
                         KeyPairRequest& request) {
    const bool rsa = mechanism.mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    const bool ec = mechanism.mechanism == CKM_EC_KEY_PAIR_GEN;
    // RSA is taken on every card type, EC only on CardTypeStarcos37.
    if (!rsa && !(ec && type == CardTypeStarcos37))
        return CKR_MECHANISM_INVALID;
    if (mechanism.pParameter || mechanism.ulParameterLen)
        return CKR_MECHANISM_PARAM_INVALID;
    Template publicPart(publicTemplate, publicCount);
    Template privatePart(privateTemplate, privateCount);
    const CK_KEY_TYPE keyType = rsa ? CKK_RSA : CKK_EC;
    // The braces run all checks, left to right, before the loop looks at the first result. The
    // earliest error in this order is returned, and the request may be partly filled by then, so
    // it is usable only after CKR_OK.
    for (const CK_RV rv : {publicPart.Fault(), privatePart.Fault(), CheckKind(publicPart, CKO_PUBLIC_KEY, keyType),
                           CheckKind(privatePart, CKO_PRIVATE_KEY, keyType), CheckFixed(publicPart, kPublicKeyFixed),
                           CheckFixed(privatePart, kPrivateKeyFixed), ReadNames(publicPart, type, request.publicNames),
                           ReadNames(privatePart, type, request.privateNames),
                           GenerationFlags(mechanism, publicPart, privatePart, type, request)})
        if (rv != CKR_OK)
            return rv;
    // Catches faults recorded after the last look. A CKA_DECRYPT of two bytes, for example, reads
    // as false in GenerationFlags, which returns CKR_OK; its fault comes out here.
    return publicPart.Fault() != CKR_OK ? publicPart.Fault() : privatePart.Fault();
}

CK_RV GenerateKeyPair(ReaderCardPair& pair, const KeyPairRequest& request, unsigned int& privateId,
                      unsigned int& publicId) {
    CardContainerRecord* container = nullptr;
    bool made = false;
    int result = KeyContainer(pair, request, container, made);
    if (result != OK)
        return CardResult(result);
    CardPrivateKeyRecord* privateRecord = nullptr;
    CardPublicKeyRecord* publicRecord = nullptr;
    result = pair.GenerateKeyPair(container, request.flags, &privateRecord, &publicRecord);
    if (result == OK && (!privateRecord || !publicRecord))
        result = ERR_OPERATION_FAILED;
    if (result == OK) {
        const bool privateNamed = Name(privateRecord->m_attr, request.privateNames);
        const bool publicNamed = Name(publicRecord->m_attr, request.publicNames);
        // One call writes both records, so a name for either half is enough to need it. With no
        // names at all the records stay as the generation wrote them.
        if (privateNamed || publicNamed)
            result = pair.UpdateKeyPairAttr(privateRecord, publicRecord);
        if (result == OK) {
            privateId = privateRecord->m_attr.GetObjectId();
            publicId = publicRecord->m_attr.GetObjectId();
            return CKR_OK;
        }
        // Undone in reverse order: first the key pair, then its container. The caller gets the
        // result of the step that failed, not that of the clean-up.
        pair.DeleteKeyPair(privateRecord, publicRecord);
    }
    // A container that was found by its label was there before and may hold other content, so only
    // a new one is removed.
    if (made)
        pair.DeleteContainer(container, false, false);
    return CardResult(result);
}

CK_RV ReadObjectRequest(const CK_ATTRIBUTE* objectTemplate, CK_ULONG count, CardType type, ObjectRequest& request) {
    Template t(objectTemplate, count);
    const std::optional<CK_OBJECT_CLASS> objectClass = t.Number<CK_OBJECT_CLASS>(CKA_CLASS);
    const std::optional<Bytes> value = t.Value(CKA_VALUE);
    // Comes before the test for missing attributes, since a CKA_CLASS of the wrong size also reads
    // as absent.
    if (t.Fault() != CKR_OK)
        return t.Fault();
    if (!objectClass || !value)
        return CKR_TEMPLATE_INCOMPLETE;
    if (*objectClass != CKO_CERTIFICATE && *objectClass != CKO_DATA)
        return CKR_ATTRIBUTE_VALUE_INVALID;  // keys come from the card's generation
    request.objectClass = *objectClass;
    request.value = *value;
    // A malformed CKA_PRIVATE reads as false here; CheckFixed on the next step returns the fault
    // it leaves.
    request.isPrivate = t.True(CKA_PRIVATE);
    if (const CK_RV rv = CheckFixed(t, kObjectFixed); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = ReadNames(t, type, request.names); rv != CKR_OK)
        return rv;
    // A data object needs nothing more, but a file without content is refused.
    if (request.objectClass == CKO_DATA)
        return value->empty() ? CKR_ATTRIBUTE_VALUE_INVALID : t.Fault();
    // An X.509 certificate, public, that decodes.
    const std::optional<CK_CERTIFICATE_TYPE> certificateType = t.Number<CK_CERTIFICATE_TYPE>(CKA_CERTIFICATE_TYPE);
    request.category = t.Number<CK_ULONG>(CKA_CERTIFICATE_CATEGORY);
    // Asked again because the two numbers just read may have set a fault, which would otherwise
    // pass for a missing type or category.
    if (t.Fault() != CKR_OK)
        return t.Fault();
    if (!certificateType)
        return CKR_TEMPLATE_INCOMPLETE;
    // CertificateKey serves as the decoding test, so an empty value or a certificate whose public
    // key cannot be read fails here, before anything is written.
    if (*certificateType != CKC_X_509 || request.isPrivate || !CertificateKey(request.value) ||
        (request.category && *request.category > 3))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

CK_RV CreateObject(ReaderCardPair& pair, const ObjectRequest& request, unsigned int& objectId) {
    if (request.objectClass == CKO_CERTIFICATE) {
        CardCertificateRecord* record = nullptr;
        int result = CreateCertificate(pair, request, record);
        if (result == OK && !record)
            result = ERR_OPERATION_FAILED;
        // Without label and ID the update is skipped. When it fails, result holds its error, so
        // the deleted record is not touched by the lines that follow.
        if (result == OK && Name(record->m_attr, request.names) && (result = pair.UpdateCertificateAttr(record)) != OK)
            pair.DeleteCertificate(record);
        if (result == OK)
            objectId = record->m_attr.GetObjectId();
        // The card takes for an eSign key only a certificate that declares
        // a qualified signature-creation device (QcSSCD).
        return result == ERR_OPERATION_NOT_ALLOWED ? CKR_ATTRIBUTE_VALUE_INVALID : CardResult(result);
    }
    // A file of the DATA container, named by the label.
    const Card::WString name = request.names.label
                                   ? Utf8ToQELStringW(reinterpret_cast<const char*>(request.names.label->data()),
                                                      static_cast<int>(request.names.label->size()))
                                   : Card::WString();
    // The label has been used as the file's name, so only the ID is left to be written after the
    // creation. Without a label the name passed is empty.
    CardFileStorage value(request.value.data(), static_cast<unsigned int>(request.value.size()));
    CardFileStorageRecord* record = nullptr;
    // A private file is read in the application's security state (0x02).
    int result = pair.CreateFileStorage(name, kDataContainer, request.isPrivate ? kPrivateFile : 0, &value, &record,
                                        request.isPrivate);
    if (result == OK && !record)
        result = ERR_OPERATION_FAILED;
    if (result == OK && request.names.id) {
        record->m_attr.SetId(request.names.id->data(), static_cast<unsigned int>(request.names.id->size()));
        // The assignment replaces the creation's OK with the update's result; on failure the file
        // is deleted and no object id is handed out.
        if ((result = pair.UpdateFileStorageAttr(record)) != OK)
            pair.DeleteFileStorage(record);
    }
    if (result == OK)
        objectId = record->m_attr.GetObjectId();
    return CardResult(result);
}

}  // namespace card_module
