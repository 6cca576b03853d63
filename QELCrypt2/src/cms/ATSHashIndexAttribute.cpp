// The ATS hash index attributes (ETSI EN 319 122-1, 5.5.2; the first
// version from ETSI TS 101 733): decoding, the check of an index against a
// signature, the proof-of-existence times of what it covers and the
// building of a version 3 index.
#include "QELCrypt2/ATSHashIndexAttribute.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/ats_hash_index_asn1.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;
using HashList = ATSHashIndexAttributeBase::HashList;

namespace {

// The identifiers are kept in dotted form because DecodeWith compares them with the text that
// GetOID returns. kOidV3 is also the type given to a newly built index, so reading and building
// must keep using the same constant.
const char kOidV1[] = "0.4.0.1733.2.5";
const char kOidV2[] = "0.4.0.19122.1.4";
const char kOidV3[] = "0.4.0.19122.1.5";

// id-ri-ocsp-response 1.3.6.1.5.5.7.16.2 as a DER OBJECT IDENTIFIER.
const unsigned char kOcspResponseFormat[] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02};

// Widens the message byte by byte, so texts passed here must stay plain ASCII. Callers go on to
// use the pointer they have just checked and rely on control not coming back from here.
[[noreturn]] void Throw(int code, const std::string& message = std::string()) {
    CryptException::Throw(code, qelstd::QELBasicString<wchar_t>(std::wstring(message.begin(), message.end()).c_str()));
}

// Hashes the concatenation of both parts with no separator: first = 01 02 and second = 03 gives
// the hash of 01 02 03. With the default empty second part it is the plain hash of one item.
Bytes HashOf(CryptHash::cptHashAlgorithm algorithm, const Bytes& first, const Bytes& second = Bytes()) {
    CryptHash hash(algorithm);
    hash.Update(first);
    hash.Update(second);
    Bytes out;
    hash.Finish(out);
    return out;
}

// Lengths are compared before contents, so std::equal cannot run past a shorter entry. An empty
// hash matches an empty entry without its data pointer being touched.
bool Contains(const HashList& list, const Bytes& hash) {
    for (const Bytes& entry : list)
        if (entry.GetSize() == hash.GetSize() &&
            (hash.IsEmpty() || std::equal(hash.GetData(), hash.GetData() + hash.GetSize(), entry.GetData())))
            return true;
    return false;
}

// OpenSSL reports -1 for the size of a null stack. Returning 0 instead lets callers loop over the
// result and cast it to size_t without getting a huge number.
int AttributeCount(const stack_st_X509_ATTRIBUTE* attributes) {
    return attributes ? sk_X509_ATTRIBUTE_num(attributes) : 0;
}

// True when the DER SEQUENCE has four fields; a walker that cannot read it
// leaves the judgement to the template.
bool CountsFourFields(const ASN1_STRING* sequence) {
    const QELCrypt2Privat::DerWalker walker(ASN1_STRING_get0_data(sequence),
                                            static_cast<size_t>(ASN1_STRING_length(sequence)));
    QELCrypt2Privat::DerElement root;
    std::vector<QELCrypt2Privat::DerElement> fields;
    // The three hash lists alone give three children and false; an algorithm in front of them
    // gives four and true. If the root or its children cannot be read the result is false as well,
    // and DecodeWith then tries the template without an algorithm.
    return walker.Root(root) && walker.Children(root, fields) && fields.size() == 4;
}

// The structure a version decodes; v2 and v3 share the layout.
struct DecodedIndex {
    // All four pointers are borrowed from the parsed structure in DecodeWith and are valid only
    // while that lives. A null algorithm stands for an index that names none.
    X509_ALGOR* algorithm = nullptr;
    STACK_OF(ASN1_OCTET_STRING) * certificates = nullptr;
    STACK_OF(ASN1_OCTET_STRING) * crls = nullptr;
    STACK_OF(ASN1_OCTET_STRING) * unsignedAttrs = nullptr;
};

}  // namespace

// ---- the base ---------------------------------------------------------------------------

ATSHashIndexAttributeBase::ATSHashIndexAttributeBase() : _hashAlgorithm(CryptHash::cptHashNone) {}

// Keeps a clone, so the caller still owns its attribute. Nothing is decoded at this level: the
// algorithm stays cptHashNone and the lists stay empty until a version's Decode runs.
ATSHashIndexAttributeBase::ATSHashIndexAttributeBase(const X509_ATTRIBUTE* attribute)
    : _hashAlgorithm(CryptHash::cptHashNone) {
    if (attribute)
        m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
}

ATSHashIndexAttributeBase::ATSHashIndexAttributeBase(const ATSHashIndexAttributeBase& other)
    : _hashAlgorithm(other._hashAlgorithm),
      _certificatesHashIndex(other._certificatesHashIndex),
      _crlsHashIndex(other._crlsHashIndex),
      _unsignedAttrValuesHashIndex(other._unsignedAttrValuesHashIndex) {
    // The base class is not named in the initializer list and so starts out default-constructed;
    // without this call the copy would have the hash lists but not the attribute they came from.
    ShareAttribute(other);
}

ATSHashIndexAttributeBase& ATSHashIndexAttributeBase::operator=(const ATSHashIndexAttributeBase& other) {
    if (this == &other)
        return *this;
    // The lists are copied into locals before any member changes. If a copy fails for lack of
    // memory, this object still holds its old attribute, algorithm and lists together; the moves
    // below then put the finished copies in place.
    HashList certificates(other._certificatesHashIndex), crls(other._crlsHashIndex),
        unsignedAttrs(other._unsignedAttrValuesHashIndex);
    ShareAttribute(other);
    _hashAlgorithm = other._hashAlgorithm;
    _certificatesHashIndex = std::move(certificates);
    _crlsHashIndex = std::move(crls);
    _unsignedAttrValuesHashIndex = std::move(unsignedAttrs);
    return *this;
}

ATSHashIndexAttributeBase::~ATSHashIndexAttributeBase() = default;

// Returns to the state of a default-constructed base, with no algorithm. Version 1 wraps this to
// put its SHA-256 default back.
void ATSHashIndexAttributeBase::Reset() {
    X509Attribute::Reset();
    _hashAlgorithm = CryptHash::cptHashNone;
    _certificatesHashIndex.RemoveAll();
    _crlsHashIndex.RemoveAll();
    _unsignedAttrValuesHashIndex.RemoveAll();
}

// Takes the DER of a whole Attribute (type and value set), not of the index alone. Empty input is
// refused with 102, input that does not parse with 109.
void ATSHashIndexAttributeBase::Decode(const Bytes& der) {
    if (der.IsEmpty())
        Throw(102);
    const unsigned char* p = der.GetData();
    const qelssl::Owner<X509_ATTRIBUTE> attribute(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!attribute)
        Throw(109);
    // The version's own Decode supplies the expected OID and layout. DecodeWith clones what it
    // gets, so the temporary attribute may be freed when this returns.
    Decode(attribute.get());
}

// The decoder shared by the three versions. A null attribute is refused before Reset, so the old
// contents survive that case; after a later failure the hash lists are empty. Code 102 means no
// input, 109 a wrong type or structure, 101 a digest that CryptHash does not know. namedOidFailure
// affects just the text of the exception, while withAlgorithm demands the four-field layout.
void ATSHashIndexAttributeBase::DecodeWith(const X509_ATTRIBUTE* attribute, const char* className, const char* oid,
                                           bool namedOidFailure, bool withAlgorithm) {
    const std::string name(className);
    if (!attribute)
        Throw(102, name + " - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    if (GetOID(m_pAttribute.get()).compare(oid) != 0)
        Throw(109, namedOidFailure ? name + " - oid.compare(OID_ATS_HASH_INDEX_V2) != 0" : std::string());
    // Reads the first value of the attribute's SET; an attribute with an empty SET gives null here
    // and is refused.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(m_pAttribute.get(), 0);
    if (!value)
        Throw(109, name + " - seq == NULL");
    // For a SEQUENCE, ASN1_TYPE holds the complete encoding with its tag and length, which is why
    // the bytes can go straight to the template decoder and to the field count.
    const bool sequence = value->type == V_ASN1_SEQUENCE && value->value.sequence;
    // Version 1 takes hashIndAlgorithm as OPTIONAL (ETSI TS 101 733, annex
    // A: DEFAULT SHA-256). It cannot be an optional field of the template:
    // it and the list after it are both SEQUENCEs, and OpenSSL does not
    // back out of a field whose tag matched. Four fields name the algorithm.
    const bool algorithmPresent = withAlgorithm || (sequence && CountsFourFields(value->value.sequence));
    // Version 2 is read with the version 3 item too, as both have the same layout. The item picked
    // here also decides how the value is freed and which struct it may be cast to below.
    const ASN1_ITEM* item = algorithmPresent ? CMS_ATS_HASH_INDEX_V3_it() : CMS_ATS_HASH_INDEX_it();
    qelssl::ItemValue parsed(nullptr, qelssl::ItemFree{item});
    if (sequence) {
        const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
        const long length = ASN1_STRING_length(value->value.sequence);
        parsed.reset(ASN1_item_d2i(nullptr, &p, length, item));
        // The value is one complete SEQUENCE: trailing bytes do not decode.
        if (parsed && p != ASN1_STRING_get0_data(value->value.sequence) + length)
            parsed.reset();
    }
    // Also reached when the value was not a SEQUENCE at all, since parsed was then never filled.
    if (!parsed)
        Throw(109, name + " - hashIndex == NULL");
    DecodedIndex index;
    if (algorithmPresent) {
        // The named algorithm makes every hash of the index, in version 1
        // as in the later ones (ETSI TS 101 733, archive-time-stamp-v3).
        const auto* v3 = reinterpret_cast<const CMS_ATS_HASH_INDEX_V3*>(parsed.get());
        index = {v3->hashIndAlgorithm, v3->certificatesHashIndex, v3->crlsHashIndex, v3->unsignedAttrValuesHashIndex};
        if (!index.algorithm)
            Throw(109, name + " - hashIndex->hashIndAlgorithm == NULL");
        // The object is borrowed from the parsed algorithm and must not be freed here.
        const ASN1_OBJECT* algorithmOid = nullptr;
        X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, index.algorithm);
        if (!algorithmOid)
            Throw(109, name + " - alg == NULL");
        // A well-formed index with an unsupported digest ends in 101, which lets a caller tell it
        // from a malformed one (109).
        const CryptHash::cptHashAlgorithm algorithm = CryptHash::GetHashAlgorithmByNID(OBJ_obj2nid(algorithmOid));
        if (algorithm == CryptHash::cptHashNone)
            Throw(101, name + " - hashAlg == CryptHash::cptHashNone");
        _hashAlgorithm = algorithm;
    } else {
        // This cast has to follow the item chosen above. The later struct starts with an extra
        // pointer, so reading a version 1 value through it would take the certificate list for the
        // algorithm.
        const auto* v1 = reinterpret_cast<const CMS_ATS_HASH_INDEX*>(parsed.get());
        index = {nullptr, v1->certificatesHashIndex, v1->crlsHashIndex, v1->unsignedAttrValuesHashIndex};
        _hashAlgorithm = CryptHash::cptHashSHA256;
    }
    // The lists are filled as locals and moved in together, so a failure while loading leaves the
    // members empty and not partly filled.
    HashList certificates, crls, unsignedAttrs;
    LoadHashIndexes(index.certificates, certificates);
    LoadHashIndexes(index.crls, crls);
    LoadHashIndexes(index.unsignedAttrs, unsignedAttrs);
    _certificatesHashIndex = std::move(certificates);
    _crlsHashIndex = std::move(crls);
    _unsignedAttrValuesHashIndex = std::move(unsignedAttrs);
}

// Appends to out without clearing it, in stored order. A null stack adds nothing; a null element
// adds an empty entry, so the number of entries still equals the number in the index, which the
// size checks in Verify depend on.
void ATSHashIndexAttributeBase::LoadHashIndexes(stack_st_ASN1_OCTET_STRING* hashes, HashList& out) {
    for (int i = 0; hashes && i < sk_ASN1_OCTET_STRING_num(hashes); ++i) {
        const ASN1_OCTET_STRING* hash = sk_ASN1_OCTET_STRING_value(hashes, i);
        out.Add(hash ? Bytes(ASN1_STRING_get0_data(hash), static_cast<size_t>(ASN1_STRING_length(hash))) : Bytes());
    }
}

// Tests one direction: what the index lists must be present, but more may be present than it
// lists. An index of {A, B} passes against computed {A, B, C}, while {A, D} fails. Items added to
// the signature after the index was made therefore do not break it. An empty index passes.
bool ATSHashIndexAttributeBase::CompareByteHashVectors(const HashList& index, const HashList& computed) {
    // Duplicates are not counted: two equal entries may both match one item.
    for (const Bytes& entry : index)
        if (!Contains(computed, entry))
            return false;
    return true;
}

Bytes ATSHashIndexAttributeBase::OcspEntryHash(const QELOcsp2Lib::OcspResponse& response,
                                               CryptHash::cptHashAlgorithm algorithm) {
    // [1] IMPLICIT OtherRevocationInfoFormat { id-ri-ocsp-response, OCSPResponse }
    // (RFC 5940, 2.2): the SEQUENCE tag becomes 0xA1.
    const Bytes der = response.Encode();
    // The content is the 10-byte format identifier followed by the response, with no inner
    // SEQUENCE header because the implicit tag replaces it. A 1000-byte response gives 1010
    // content bytes, so the DER entry starts A1 82 03 F2 and 1014 bytes are hashed.
    std::vector<unsigned char> content(kOcspResponseFormat, kOcspResponseFormat + sizeof kOcspResponseFormat);
    content.insert(content.end(), der.GetData(), der.GetData() + der.GetSize());
    std::vector<unsigned char> entry;
    QELCrypt2Privat::DerWalker::AppendTlv(entry, 0xA1, content.data(), content.size());
    return HashOf(algorithm, Bytes(entry.data(), entry.size()));
}

HashList ATSHashIndexAttributeBase::OcspEntryHashes(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                                    const qelstd::QELVector<Bytes>* entries,
                                                    CryptHash::cptHashAlgorithm algorithm) {
    // Stored entries are used just when there is one for each response, because they are paired by
    // position; with 2 responses and 3 entries all are rebuilt. The stored bytes are preferred
    // since a rebuilt encoding can differ from what was sealed, and one changed byte changes the
    // hash.
    const bool asStored = entries && entries->GetSize() == responses.GetSize();
    HashList hashes;
    for (size_t i = 0; i < responses.GetSize(); ++i)
        hashes.Add(asStored ? HashOf(algorithm, (*entries)[i]) : OcspEntryHash(responses[i], algorithm));
    // Holds one hash per response in the order of the responses. UpdatePOEInfo indexes both with
    // the same i.
    return hashes;
}

// Checks that what the index lists is found in the signature, and reports a missing item by kind:
// 159 for certificates, 160 for revocation data, 161 for unsigned attributes. An empty list covers
// nothing and is skipped.
void ATSHashIndexAttributeBase::Verify(const qelstd::QELVector<X509Certificate>& certificates,
                                       const qelstd::QELVector<X509Crl>& crls,
                                       const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                       const stack_st_X509_ATTRIBUTE* unsignedAttrs,
                                       const qelstd::QELVector<Bytes>* ocspEntries) const {
    if (!_certificatesHashIndex.IsEmpty()) {
        // Cheap refusal before any hashing: three listed hashes cannot be met by two certificates.
        // Repeated entries do count here, so an index of {A, A} needs at least two certificates.
        if (certificates.GetSize() < _certificatesHashIndex.GetSize())
            Throw(159);
        HashList hashes;
        for (const X509Certificate& certificate : certificates)
            hashes.Add(HashOf(_hashAlgorithm, certificate.Export()));
        if (!CompareByteHashVectors(_certificatesHashIndex, hashes))
            Throw(159);
    }
    if (!_crlsHashIndex.IsEmpty()) {
        // CRLs and OCSP responses share one list in the index, so their numbers are added: 3
        // entries can be met by 2 CRLs and 1 response. Their hashes are pooled below for the same
        // reason.
        if (crls.GetSize() + responses.GetSize() < _crlsHashIndex.GetSize())
            Throw(160);
        HashList hashes;
        for (const X509Crl& crl : crls)
            hashes.Add(HashOf(_hashAlgorithm, crl.Export()));
        for (const Bytes& hash : OcspEntryHashes(responses, ocspEntries, _hashAlgorithm))
            hashes.Add(hash);
        if (!CompareByteHashVectors(_crlsHashIndex, hashes))
            Throw(160);
    }
    VerifyUnsignedAttrs(unsignedAttrs);
}

// The common body behind each version's VerifyUnsignedAttrs. What differs between versions is the
// input of the hash, which comes from UnsignedAttributeHash.
void ATSHashIndexAttributeBase::VerifyUnsignedAttrsWith(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const {
    if (_unsignedAttrValuesHashIndex.IsEmpty())
        return;
    const int count = AttributeCount(unsignedAttrs);
    // A missing attribute stack counts as 0 attributes, so it fails here as soon as the index
    // lists at least one.
    if (static_cast<size_t>(count) < _unsignedAttrValuesHashIndex.GetSize())
        Throw(161, "_unsignedAttrValuesHashIndex.GetSize() > unsignedAttrCount");
    HashList hashes;
    for (int i = 0; i < count; ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(unsignedAttrs, i);
        if (!attribute)
            Throw(101, "pAttr == NULL");
        hashes.Add(UnsignedAttributeHash(attribute));
    }
    // An attribute that joined the signer after the index was built, such as the archive time
    // stamp that carries it, is hashed above as well but need not be listed.
    if (!CompareByteHashVectors(_unsignedAttrValuesHashIndex, hashes))
        Throw(161);
}

// Records the time poe for the items whose hashes the index lists. Unlike Verify it does not
// object to entries without a match: an uncovered item is passed over, and no exception tells the
// caller. The hashes must be made exactly as in Verify, or an item could pass there and get no
// time here.
void ATSHashIndexAttributeBase::UpdatePOEInfo(const qelstd::QELVector<X509Certificate>& certificates,
                                              const qelstd::QELVector<X509Crl>& crls,
                                              const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                              const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                              const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps,
                                              const long& poe, ValidationDataStore* store,
                                              const qelstd::QELVector<Bytes>* ocspEntries) const {
    if (!store)
        Throw(102, "pStore == NULL");
    if (!_certificatesHashIndex.IsEmpty())
        for (const X509Certificate& certificate : certificates)
            if (Contains(_certificatesHashIndex, HashOf(_hashAlgorithm, certificate.Export())))
                store->AddCertificate(&certificate, poe);
    if (!_crlsHashIndex.IsEmpty()) {
        for (const X509Crl& crl : crls)
            if (Contains(_crlsHashIndex, HashOf(_hashAlgorithm, crl.Export())))
                store->AddCrl(&crl, poe);
        // Computed for all responses at once so that the stored-or-rebuilt choice is the same one
        // Verify makes with these arguments.
        const HashList hashes = OcspEntryHashes(responses, ocspEntries, _hashAlgorithm);
        for (size_t i = 0; i < responses.GetSize(); ++i)
            if (Contains(_crlsHashIndex, hashes[i]))
                store->AddOcsp(&responses[i], poe);
    }
    UpdatePOEInfoUnsignedAttrs(signatureTimeStamps, archiveTimeStamps, poe, store);
}

void ATSHashIndexAttributeBase::UpdatePOEInfoUnsignedAttrsWith(
    const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
    const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe, ValidationDataStore* store) const {
    // This test comes before the one for the store, so an index without attribute hashes returns
    // quietly even when store is null.
    if (_unsignedAttrValuesHashIndex.IsEmpty())
        return;
    if (!store)
        Throw(102, "pStore == NULL");
    // The attribute's own encoding: a time-stamp attribute held without
    // one has nothing that an index could list, and one kept as stored has
    // no token to give the POE to.
    auto covered = [&](const TimeStampAttribute& stamp) {
        const Bytes der = stamp.IsMalformed() ? Bytes() : stamp.Encode();
        if (der.IsEmpty())
            return false;
        const unsigned char* p = der.GetData();
        // UnsignedAttributeHash works on a parsed attribute, because each version hashes different
        // parts of it, so the encoding is parsed again here. Bytes that are present but do not
        // parse stop the update with 108 and do not count as uncovered.
        const qelssl::Owner<X509_ATTRIBUTE> attribute(
            d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
        if (!attribute)
            Throw(108);
        return Contains(_unsignedAttrValuesHashIndex, UnsignedAttributeHash(attribute.get()));
    };
    // Both kinds pass the same test against the same list, but go to separate store functions. The
    // store is given the token inside the attribute, not the attribute.
    for (const TimeStampAttribute& stamp : signatureTimeStamps)
        if (covered(stamp))
            store->AddSignatureTimeStamp(&stamp.m_TimeStamp, poe);
    for (const TimeStampAttribute& stamp : archiveTimeStamps)
        if (covered(stamp))
            store->AddArchiveTimeStamp(&stamp.m_TimeStamp, poe);
}

// ---- version 1 --------------------------------------------------------------------------

ATSHashIndexAttribute::ATSHashIndexAttribute() {
    // Version 1 starts with SHA-256, the algorithm that applies when the index names none;
    // versions 2 and 3 start with cptHashNone.
    _hashAlgorithm = CryptHash::cptHashSHA256;
}

// Delegates to the default constructor so that the SHA-256 default is in place before Decode runs.
ATSHashIndexAttribute::ATSHashIndexAttribute(const X509_ATTRIBUTE* attribute) : ATSHashIndexAttribute() {
    Decode(attribute);
}

// A copy keeps the algorithm the index named.
ATSHashIndexAttribute::ATSHashIndexAttribute(const ATSHashIndexAttribute& other) = default;

ATSHashIndexAttribute& ATSHashIndexAttribute::operator=(const ATSHashIndexAttribute& other) {
    ATSHashIndexAttributeBase::operator=(other);
    return *this;
}

ATSHashIndexAttribute::~ATSHashIndexAttribute() = default;

void ATSHashIndexAttribute::Reset() {
    ATSHashIndexAttributeBase::Reset();
    // The base has just set cptHashNone; without this line a reset object would differ from a new
    // one.
    _hashAlgorithm = CryptHash::cptHashSHA256;
}

void ATSHashIndexAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    // The last argument leaves the algorithm optional, so the number of fields in the value
    // decides which template reads it.
    DecodeWith(attribute, "ATSHashIndexAttribute", kOidV1, false, false);
}

// Version 1 hashes the complete DER of the attribute, that is its type and the whole SET of values
// with all headers. Versions 2 and 3 hash the type and the value element as two parts, so the
// hashes of one version do not match an index of another.
Bytes ATSHashIndexAttribute::UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const {
    unsigned char* der = nullptr;
    const int length = i2d_X509_ATTRIBUTE(attribute, &der);
    // OpenSSL allocates the buffer because der was null. Ownership is taken before the length
    // check so the buffer is also released when Throw leaves the function.
    const qelssl::OpensslBytes owned(der);
    if (length <= 0)
        Throw(108);
    return HashOf(_hashAlgorithm, Bytes(der, static_cast<size_t>(length)));
}

void ATSHashIndexAttribute::VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const {
    VerifyUnsignedAttrsWith(unsignedAttrs);
}

void ATSHashIndexAttribute::UpdatePOEInfoUnsignedAttrs(const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                                       const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps,
                                                       const long& poe, ValidationDataStore* store) const {
    UpdatePOEInfoUnsignedAttrsWith(signatureTimeStamps, archiveTimeStamps, poe, store);
}

// ---- version 2 --------------------------------------------------------------------------

ATSHashIndexV2Attribute::ATSHashIndexV2Attribute() = default;

ATSHashIndexV2Attribute::ATSHashIndexV2Attribute(const X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

ATSHashIndexV2Attribute::ATSHashIndexV2Attribute(const ATSHashIndexV2Attribute& other) = default;

ATSHashIndexV2Attribute& ATSHashIndexV2Attribute::operator=(const ATSHashIndexV2Attribute& other) {
    ATSHashIndexAttributeBase::operator=(other);
    return *this;
}

ATSHashIndexV2Attribute::~ATSHashIndexV2Attribute() = default;

void ATSHashIndexV2Attribute::Decode(const X509_ATTRIBUTE* attribute) {
    // The algorithm field is required here, so a value with three fields does not decode.
    DecodeWith(attribute, "ATSHashIndexV2Attribute", kOidV2, true, true);
}

Bytes ATSHashIndexV2Attribute::UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const {
    const qelstd::QELBasicString<char> oid = GetOID(attribute);
    // The type goes in as the characters of its dotted text, without a terminating zero. For
    // 1.2.840.113549.1.9.16.2.14 that is 26 bytes, followed directly by the value element.
    const Bytes text(reinterpret_cast<const unsigned char*>(oid.c_str()), oid.length());
    return HashOf(_hashAlgorithm, text, GetValueElement(attribute));
}

void ATSHashIndexV2Attribute::VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const {
    VerifyUnsignedAttrsWith(unsignedAttrs);
}

void ATSHashIndexV2Attribute::UpdatePOEInfoUnsignedAttrs(
    const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
    const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe, ValidationDataStore* store) const {
    UpdatePOEInfoUnsignedAttrsWith(signatureTimeStamps, archiveTimeStamps, poe, store);
}

// ---- version 3 --------------------------------------------------------------------------

ATSHashIndexV3Attribute::ATSHashIndexV3Attribute() = default;

ATSHashIndexV3Attribute::ATSHashIndexV3Attribute(const X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

// The entries are the encoded items themselves, not their hashes; hashing happens while the index
// is built. For Verify to find an OCSP response later, its entry has to be the full [1] element
// that OcspEntryHash rebuilds, not the bare response. This sets the attribute alone: the algorithm
// and the lists of this object are filled by Decode.
ATSHashIndexV3Attribute::ATSHashIndexV3Attribute(const HashList& certificateEntries, const HashList& crlEntries,
                                                 const stack_st_X509_ATTRIBUTE* unsignedAttrs,
                                                 CryptHash::cptHashAlgorithm algorithm) {
    if (algorithm == CryptHash::cptHashNone)
        Throw(102, "ATSHashIndexV3Attribute - eHashAlg == CryptHash::cptHashNone");
    m_pAttribute.reset(CreateATSHashIndexV3(certificateEntries, crlEntries, unsignedAttrs, algorithm));
}

ATSHashIndexV3Attribute::ATSHashIndexV3Attribute(const ATSHashIndexV3Attribute& other) = default;

ATSHashIndexV3Attribute& ATSHashIndexV3Attribute::operator=(const ATSHashIndexV3Attribute& other) {
    ATSHashIndexAttributeBase::operator=(other);
    return *this;
}

ATSHashIndexV3Attribute::~ATSHashIndexV3Attribute() = default;

void ATSHashIndexV3Attribute::Decode(const X509_ATTRIBUTE* attribute) {
    DecodeWith(attribute, "ATSHashIndexV3Attribute", kOidV3, false, true);
}

Bytes ATSHashIndexV3Attribute::UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const {
    // Takes the type as the bytes from GetType, where version 2 takes the dotted text.
    // CreateATSHashIndexV3 hashes with the same expression; the two must change together, or a
    // newly built index would no longer verify.
    return HashOf(_hashAlgorithm, GetType(attribute), GetValueElement(attribute));
}

void ATSHashIndexV3Attribute::VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const {
    VerifyUnsignedAttrsWith(unsignedAttrs);
}

void ATSHashIndexV3Attribute::UpdatePOEInfoUnsignedAttrs(
    const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
    const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe, ValidationDataStore* store) const {
    UpdatePOEInfoUnsignedAttrsWith(signatureTimeStamps, archiveTimeStamps, poe, store);
}

namespace {

// Appends one OCTET STRING per hash; `what` ends the failure texts.
void AppendOctets(STACK_OF(ASN1_OCTET_STRING) * list, const HashList& hashes, const char* what) {
    for (const Bytes& hash : hashes) {
        qelssl::Owner<ASN1_STRING> octets(ASN1_OCTET_STRING_new());
        // The setter copies the bytes, so the list does not depend on the hashes passed in.
        if (!octets || !ASN1_OCTET_STRING_set(octets.get(), hash.GetData(), static_cast<int>(hash.GetSize())))
            Throw(101, std::string("CreateATSHashIndexV3 - ASN1_OCTET_STRING_set() ") + what);
        if (!sk_ASN1_OCTET_STRING_push(list, octets.get()))
            Throw(101, std::string("CreateATSHashIndexV3 - sk_ASN1_OCTET_STRING_push() ") + what);
        // The stack owns the string once the push has succeeded. Releasing it earlier would leak
        // it on a failed push, and not releasing it would free it twice.
        octets.release();
    }
}

HashList HashesOf(const HashList& items, CryptHash::cptHashAlgorithm algorithm) {
    HashList hashes;
    for (const Bytes& item : items)
        hashes.Add(HashOf(algorithm, item));
    return hashes;
}

}  // namespace

// Builds the encoded attribute over the unsigned attributes as they are at the time of the call,
// and returns it to the caller, who must free it. Without at least one unsigned attribute it
// refuses with 102.
X509_ATTRIBUTE* ATSHashIndexV3Attribute::CreateATSHashIndexV3(const HashList& certificateEntries,
                                                              const HashList& crlEntries,
                                                              const stack_st_X509_ATTRIBUTE* unsignedAttrs,
                                                              CryptHash::cptHashAlgorithm algorithm) {
    if (AttributeCount(unsignedAttrs) == 0)
        Throw(102, "CreateATSHashIndexV3 - pUnsignedAttrs=NULL or pUnsignedAttrs are empty");
    const ASN1_ITEM* item = CMS_ATS_HASH_INDEX_V3_it();
    // The new value comes with its required fields allocated, an empty algorithm and three empty
    // lists, so they can be filled directly. The owner frees whatever has been added if a later
    // step throws.
    const qelssl::ItemValue value(ASN1_item_new(item), qelssl::ItemFree{item});
    if (!value)
        Throw(101, "CreateATSHashIndexV3 - pATSHashIndexV3=NULL");
    auto* index = reinterpret_cast<CMS_ATS_HASH_INDEX_V3*>(value.get());
    if (!index->hashIndAlgorithm)
        Throw(101, "CreateATSHashIndexV3 - pHashIndAlg=NULL");
    // The digest is looked up before any item is hashed, so an algorithm without an OpenSSL digest
    // fails with 102.
    const EVP_MD* md = CryptHash::GetHashEVP(algorithm);
    if (!md)
        Throw(102, "CreateATSHashIndexV3 - eHashAlg == CryptHash::cptHashNone");
    // SHA-1 and SHA-2 identifiers carry no parameters (RFC 5754, 2).
    X509_ALGOR_set_md(index->hashIndAlgorithm, md);

    HashList attributeHashes;
    // Hashes follow the order of the stack, one per attribute, so the n-th entry of the list
    // belongs to the n-th attribute.
    for (int i = 0; i < AttributeCount(unsignedAttrs); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(unsignedAttrs, i);
        if (!attribute)
            Throw(101, "pAttr == NULL");
        attributeHashes.Add(HashOf(algorithm, GetType(attribute), GetValueElement(attribute)));
    }
    AppendOctets(index->certificatesHashIndex, HashesOf(certificateEntries, algorithm), "cert");
    AppendOctets(index->crlsHashIndex, HashesOf(crlEntries, algorithm), "crl");
    AppendOctets(index->unsignedAttrValuesHashIndex, attributeHashes, "unsigned attribute value");

    unsigned char* der = nullptr;
    const int length = ASN1_item_i2d(value.get(), &der, item);
    const qelssl::OpensslBytes ownedDer(der);
    if (length <= 0)
        Throw(108);
    // The flag 1 makes OpenSSL read the text as a numeric OID and not look it up as a name.
    const qelssl::Owner<ASN1_OBJECT> oid(OBJ_txt2obj(kOidV3, 1));
    if (!oid)
        Throw(101);
    // A string of type SEQUENCE carries the whole encoding, header included. DecodeWith expects
    // the same form when it reads the attribute back.
    const qelssl::Owner<ASN1_STRING> sequence(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    if (!sequence || !ASN1_STRING_set(sequence.get(), der, length))
        Throw(108);
    // The length -1 tells OpenSSL that the data argument is an ASN1_STRING object and not raw
    // bytes. Both the OID and the string are copied into the attribute, so the local owners still
    // free theirs.
    X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create_by_OBJ(nullptr, oid.get(), V_ASN1_SEQUENCE, sequence.get(), -1);
    if (!attribute)
        Throw(108);
    return attribute;
}

}  // namespace QELCrypt2Lib
