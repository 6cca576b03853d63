// Certificate and file-storage core objects. Keys are read through
// OpenSSL 3.0's parameter interface (n, e and the affine EC coordinates), so
// no provider key is ever modified; qcStatements are decoded through the
// extension layer's own method registry.
#include "QELCardloftCore/Certificate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/Card.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/OpenSsl.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509ext_methods.h"

namespace Cardloft::Core {

namespace {

// The card core carries RSA keys up to 4096 bits with exponents up to 128
// bits, and EC points (X||Y) up to P-521's 2 x 66 bytes.
constexpr unsigned int kMaxModulusBytes = 512;
constexpr unsigned int kMaxExponentBytes = 16;
constexpr unsigned int kMaxEcPointBytes = 132;
// File-storage record flag of a private object.
constexpr uint32_t kRecordPrivateFile = 0x02;
// IsDefaultLabel's object kind for certificates.
constexpr int kDefaultLabelKindCertificate = 2;
// ETSI EN 319 412-5: esi4-qcStatement-4, QcSSCD.
constexpr const char* kQcSscdOid = "0.4.0.1862.1.4";
constexpr const char* kQcStatementsOid = "1.3.6.1.5.5.7.1.3";

// Returns null when memory runs out instead of throwing, so callers must test the result before
// they record a size for it.
std::unique_ptr<unsigned char[]> CopyOf(const unsigned char* bytes, unsigned int length) {
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[length]);
    if (copy)
        std::memcpy(copy.get(), bytes, length);
    return copy;
}

// Given a null pointer, OpenSSL allocates the number itself, and the Owner takes charge of freeing
// it. An empty Owner means that the key doesn't have this parameter.
qelssl::Owner<BIGNUM> BigNumParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return qelssl::Owner<BIGNUM>();
    return qelssl::Owner<BIGNUM>(number);
}

// Gives the shortest form, without leading zeros: 65537 becomes 01 00 01, and zero becomes an
// empty vector. Values that need a fixed width, such as EC coordinates, can't go through here.
std::vector<unsigned char> BigEndian(const BIGNUM* number) {
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// The curve's NID from the key's group name; 0 for explicit parameters or
// an unknown name.
int CurveNid(const EVP_PKEY* key) {
    char name[80] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1)
        return 0;
    // A group name may be OpenSSL's short name, such as prime256v1, or a NIST name, such as P-256,
    // so the second lookup runs when the first finds nothing.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(name);
    return nid == NID_undef ? 0 : nid;
}

// Takes ownership of encoded and frees it on both paths. The bytes are copied because OpenSSL's
// memory needs OPENSSL_free, while the unique_ptr releases with delete[]. A failed encoding leaves
// bytes and size untouched; a failed copy leaves null and 0.
void StoreDer(std::unique_ptr<unsigned char[]>& bytes, uint32_t& size, unsigned char* encoded, int length) {
    if (length <= 0 || encoded == nullptr) {
        OPENSSL_free(encoded);
        return;
    }
    bytes = CopyOf(encoded, static_cast<unsigned int>(length));
    size = bytes ? static_cast<uint32_t>(length) : 0;
    OPENSSL_free(encoded);
}

template <class Record>
Record* FirstWithObjectId(List<Record>* list, unsigned int objectId) {
    if (list == nullptr)
        return nullptr;
    // The handle is the list's position: GetFirst sets it and GetNext moves it on, so each walk
    // needs its own.
    unsigned int handle = 0;
    for (Record* record = list->GetFirst(handle); record != nullptr; record = list->GetNext(handle))
        if (record->m_attr.GetObjectId() == objectId)
            return record;
    return nullptr;
}

// Both statement forms that the registry's qcStatements method may decode
// into start with the statement's OID.
struct StatementHead {
    ASN1_OBJECT* statementId;
};

bool ListsStatement(const X509V3_EXT_METHOD* method, void* value, const char* oid) {
    // The cast to StatementHead below holds only for the two statement stacks, so a value decoded
    // by a method with a different item, or with none, is turned away first.
    const ASN1_ITEM* item = method->it != nullptr ? ASN1_ITEM_ptr(method->it) : nullptr;
    if (item != QC_STATEMENTS_it() && item != QC_STATEMENTS_BADPDS_it())
        return false;
    const auto* statements = static_cast<const OPENSSL_STACK*>(value);
    for (int i = 0; i < OPENSSL_sk_num(statements); ++i) {
        const auto* statement = static_cast<const StatementHead*>(OPENSSL_sk_value(statements, i));
        char dotted[128];
        if (statement != nullptr && statement->statementId != nullptr &&
            OBJ_obj2txt(dotted, sizeof dotted, statement->statementId, 1) > 0 && std::strcmp(dotted, oid) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Works in two steps: with a null buffer it reports the size needed, otherwise it copies the text.
// Sizes include the terminating zero, so the name "Test" reports 5 and needs a buffer of at least
// 5. Only the first entry with this NID is used, and a name without one gives
// ERR_PARSE_CERTIFICATE.
int X509NameGetStringByNid(X509_NAME* name, int nid, char* buffer, unsigned int* size) {
    if (name == nullptr || size == nullptr)
        return ERR_INVALID_PARAMETER;
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return ERR_PARSE_CERTIFICATE;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = value != nullptr ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (length < 0)
        return ERR_OPERATION_FAILED;
    // Takes over the string allocated by OpenSSL, so that each return below frees it.
    qelssl::OpensslBytes owned(utf8);
    if (buffer == nullptr) {
        *size = static_cast<unsigned int>(length) + 1;
        return OK;
    }
    // Equality is refused as well, because the terminating zero needs one more byte: 4 characters
    // don't fit into a size of 4.
    if (static_cast<unsigned int>(length) >= *size)
        return ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, utf8, static_cast<size_t>(length));
    buffer[length] = '\0';
    *size = static_cast<unsigned int>(length) + 1;
    return OK;
}

// ---- Certificate

void Certificate::X509Free::operator()(X509* certificate) const {
    X509_free(certificate);
}

Certificate::Certificate() : CoreObject(CoreObjectTypeCertificate), m_derSize(0), m_serialDerSize(0) {
    std::memset(m_commonName, 0, sizeof m_commonName);
    std::memset(m_reserved, 0, sizeof m_reserved);
    std::memset(m_label, 0, sizeof m_label);
    std::memset(m_serialDer, 0, sizeof m_serialDer);
}

Certificate::~Certificate() = default;

// A size of 0 marks a name or serial number as not yet encoded. This has to run whenever m_x509
// changes, or the getters would keep returning the previous certificate's bytes.
void Certificate::ResetNameCaches() {
    m_subjectDer = Der();
    m_issuerDer = Der();
    std::memset(m_serialDer, 0, sizeof m_serialDer);
    m_serialDerSize = 0;
}

// Keeps its own copy of the DER, parses it, then extracts the public key and the common name. The
// steps fill the object one after the other, so after an error it may be partly set and only OK
// makes it usable. A subject without a common name also ends in an error.
int Certificate::SetCertificate(const unsigned char* der, unsigned int size) {
    if (der == nullptr || size == 0)
        return ERR_INVALID_PARAMETER;
    m_der.reset();
    m_derSize = 0;
    m_x509.reset();
    ResetNameCaches();
    std::memset(m_commonName, 0, sizeof m_commonName);
    std::unique_ptr<unsigned char[]> copy = CopyOf(der, size);
    if (!copy)
        return ERR_NO_MEMORY;
    m_der = std::move(copy);
    m_derSize = size;
    m_flags = CoreObjectFlags{};
    SetCardObjectId(0);
    m_flags.m_flag2 = 1;

    // d2i_X509 moves the pointer it is given past what it read, so it gets a separate cursor and
    // m_der keeps its start.
    const unsigned char* cursor = m_der.get();
    m_x509.reset(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
    if (!m_x509)
        return ERR_NO_MEMORY;
    // The certificate must fill the buffer exactly. If 1000 bytes are passed and the DER structure
    // ends after 998, the two left over make the call fail.
    if (cursor != m_der.get() + size)
        return ERR_PARSE_CERTIFICATE;
    qelssl::Owner<EVP_PKEY> key(X509_get_pubkey(m_x509.get()));
    X509_NAME* subject = X509_get_subject_name(m_x509.get());
    if (!key || subject == nullptr)
        return ERR_PARSE_CERTIFICATE;
    const int result = SetPublicKeyFrom(key.get());
    if (result != OK)
        return result;
    unsigned int commonNameSize = sizeof m_commonName;
    return X509NameGetStringByNid(subject, NID_commonName, m_commonName, &commonNameSize);
}

// Converts OpenSSL's key into the core's own RSA or ECC object. RSA-PSS keys have a base id of
// their own, so they end in the default branch with the other unsupported kinds.
int Certificate::SetPublicKeyFrom(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
        const qelssl::Owner<BIGNUM> n = BigNumParam(key, OSSL_PKEY_PARAM_RSA_N);
        const qelssl::Owner<BIGNUM> e = BigNumParam(key, OSSL_PKEY_PARAM_RSA_E);
        if (!n || !e)
            return ERR_INVALID_PARAMETER;
        // Tested on the numbers before any bytes are extracted. A 4096-bit modulus takes exactly
        // 512 bytes and passes.
        if (static_cast<unsigned int>(BN_num_bytes(n.get())) > kMaxModulusBytes ||
            static_cast<unsigned int>(BN_num_bytes(e.get())) > kMaxExponentBytes)
            return ERR_NO_MEMORY;
        const std::vector<unsigned char> modulus = BigEndian(n.get());
        const std::vector<unsigned char> exponent = BigEndian(e.get());
        auto rsa = std::unique_ptr<RsaPublicKey>(new (std::nothrow) RsaPublicKey());
        if (!rsa)
            return ERR_NO_MEMORY;
        const int result = rsa->SetPublicKey(modulus.data(), static_cast<unsigned int>(modulus.size()), exponent.data(),
                                             static_cast<unsigned int>(exponent.size()));
        m_publicKey = std::move(rsa);
        return result;
    }
    case EVP_PKEY_EC: {
        const int nid = CurveNid(key);
        // The group is needed just for its field size. A NID of 0 gives no group, so a key without
        // a named curve is refused below.
        const qelssl::Owner<EC_GROUP> group(nid != 0 ? EC_GROUP_new_by_curve_name(nid) : nullptr);
        const qelssl::Owner<BIGNUM> x = BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
        const qelssl::Owner<BIGNUM> y = BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (!group || !x || !y)
            return ERR_PARSE_CERTIFICATE;
        // Rounds the field size up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) /
        // 8 = 66, whose double, 132, is exactly the limit.
        const unsigned int coordinate = (static_cast<unsigned int>(EC_GROUP_get_degree(group.get())) + 7) / 8;
        if (2 * coordinate > kMaxEcPointBytes)
            return ERR_NO_MEMORY;
        std::vector<unsigned char> point(2 * coordinate);
        // Both coordinates are padded on the left to full width. Without that, an x that starts
        // with a zero byte would come out shorter and y would no longer begin at the middle of the
        // point. A number too large for its half gives -1.
        if (BN_bn2binpad(x.get(), point.data(), static_cast<int>(coordinate)) < 0 ||
            BN_bn2binpad(y.get(), point.data() + coordinate, static_cast<int>(coordinate)) < 0)
            return ERR_PARSE_CERTIFICATE;
        auto ecc = std::unique_ptr<EccPublicKey>(new (std::nothrow) EccPublicKey());
        if (!ecc)
            return ERR_NO_MEMORY;
        const int result = ecc->SetPublicKey(nid, point.data(), static_cast<unsigned int>(point.size()));
        m_publicKey = std::move(ecc);
        return result;
    }
    default:
        return ERR_PARSE_CERTIFICATE;
    }
}

int Certificate::SetCertificate(CardCertificateRecord* record, CardCertificate* value) {
    if (record == nullptr || value == nullptr)
        return ERR_INVALID_PARAMETER;
    const int result = SetCertificate(value->GetCertificateData(), value->GetCertificateDataSize());
    if (result != OK)
        return result;
    // Must follow the byte version of SetCertificate, which resets the flags and sets the object
    // id to 0 and would wipe out the binding.
    BindToCardObject(record->m_attr.GetObjectId());
    return OK;
}

// A certificate that isn't a CA is found by its object id, a CA certificate by its exact bytes.
// The byte search looks only at values that the records already hold and loads none from the card,
// so a CA record without a loaded value is passed over.
CardCertificateRecord* Certificate::GetCardCertificateRecord(ReaderCardPair* pair) {
    if (pair == nullptr || !m_flags.m_flag0)
        return nullptr;
    List<CardCertificateRecord>* list = pair->GetCardCertificateList(false);
    if (list == nullptr)
        return nullptr;
    if (!IsCACertificate())
        return FirstWithObjectId(list, GetCardObjectId());
    unsigned int handle = 0;
    for (CardCertificateRecord* record = list->GetFirst(handle); record != nullptr; record = list->GetNext(handle)) {
        const CardCertificate* value = record->m_certificate.get();
        // Sizes are compared first, so memcmp never reads beyond the shorter of the two buffers.
        if (value != nullptr && value->GetCertificateDataSize() == m_derSize &&
            std::memcmp(value->GetCertificateData(), m_der.get(), m_derSize) == 0)
            return record;
    }
    return nullptr;
}

// Uses the record's label unless it is empty, a default label or can't be converted; the fallback
// is the common name with the object id in hex. With the common name "Test CA" and id 0x1A2 that
// gives "Test CA (1a2)". The text lives in m_label, so the next call overwrites it.
const char* Certificate::GetAttrLabel(ReaderCardPair* pair, unsigned int& length) {
    std::memset(m_label, 0, sizeof m_label);
    const CardCertificateRecord* record = GetCardCertificateRecord(pair);
    const qelstd::QELBasicString<wchar_t> label =
        record != nullptr ? record->m_attr.GetLabel() : qelstd::QELBasicString<wchar_t>();
    bool useRecordLabel = label.size() != 0;
    // A label that isn't empty came from a record, and a record is only found through a pair, so
    // pair can't be null here.
    if (useRecordLabel && pair->GetCard() != nullptr)
        useRecordLabel = !pair->GetCard()->IsDefaultLabel(label, record->m_recordNumber, kDefaultLabelKindCertificate);
    if (!useRecordLabel || !UnicodeToUtf8(label.c_str(), m_label, sizeof m_label)) {
        // Two hex digits for each byte and one terminator: 17 characters where unsigned long has 8
        // bytes.
        char objectId[2 * sizeof(unsigned long) + 1];
        std::snprintf(objectId, sizeof objectId, "%lx", static_cast<unsigned long>(GetCardObjectId()));
        const std::string text = std::string(m_commonName) + " (" + objectId + ")";
        // Clears whatever an unsuccessful conversion left behind. With the copy limited to one
        // byte less than the buffer, the text stays terminated even when it is cut.
        std::memset(m_label, 0, sizeof m_label);
        std::memcpy(m_label, text.data(), std::min(text.size(), sizeof m_label - 1));
    }
    length = static_cast<unsigned int>(strnlen(m_label, sizeof m_label));
    return m_label;
}

// The id comes from the card record if it has one, otherwise from this object's flags. The pointer
// leads into the record or this object, so the caller must not free it or use it after its owner
// is gone.
const unsigned char* Certificate::GetAttrId(ReaderCardPair* pair, unsigned int& length) {
    const CardCertificateRecord* record = GetCardCertificateRecord(pair);
    if (record != nullptr) {
        unsigned int idLength = 0;
        const unsigned char* id = record->m_attr.GetId(idLength);
        if (id != nullptr && idLength != 0) {
            length = idLength;
            return id;
        }
    }
    length = m_flags.m_cryptokiId.m_length;
    return m_flags.m_cryptokiId.m_data;
}

// A missing basicConstraints extension, or one that can't be decoded, counts as no CA.
bool Certificate::IsCACertificate() const {
    if (!m_x509)
        return false;
    int critical = 0;
    qelssl::Owner<BASIC_CONSTRAINTS> constraints(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(m_x509.get(), NID_basic_constraints, &critical, nullptr)));
    return constraints && constraints->ca != 0;
}

bool Certificate::CmpX509(const Certificate& other) const {
    return m_x509 && other.m_x509 && X509_cmp(m_x509.get(), other.m_x509.get()) == 0;
}

// Both the name test and the key identifier test must return exactly 1, so any other result counts
// as no match.
bool Certificate::CheckIssuer(const Certificate& other) const {
    return m_x509 && other.m_x509 && OpenSsl::X509CmpNames(m_x509.get(), 1, other.m_x509.get(), 0) == 1 &&
           OpenSsl::CmpKeyIdentifier(m_x509.get(), 1, other.m_x509.get(), 0) == 1;
}

bool Certificate::IsSelfSigned() const {
    return m_x509 && X509_check_issued(m_x509.get(), m_x509.get()) == X509_V_OK;
}

bool Certificate::IsIssuedByCert(const Certificate* issuer) const {
    // X509_check_issued takes the issuer first and the subject second. It compares names and
    // extensions but doesn't verify the signature, so true means that the two fit together, not
    // that the signature was checked.
    return m_x509 && issuer != nullptr && issuer->m_x509 &&
           X509_check_issued(issuer->m_x509.get(), m_x509.get()) == X509_V_OK;
}

// Encodes on first use and then answers from the cache. The cache and the issuer argument must
// belong together, as they do in the four getters below. Without a certificate the result is null
// with size 0.
const unsigned char* Certificate::NameDer(Der& cache, bool issuer) {
    if (cache.size == 0 && m_x509) {
        unsigned char* encoded = nullptr;
        const X509_NAME* name = issuer ? X509_get_issuer_name(m_x509.get()) : X509_get_subject_name(m_x509.get());
        const int length = i2d_X509_NAME(name, &encoded);
        StoreDer(cache.bytes, cache.size, encoded, length);
    }
    return cache.bytes.get();
}

const unsigned char* Certificate::GetSubjectDER() {
    return NameDer(m_subjectDer, false);
}

// Fills the cache itself, so size and bytes can be asked for in either order.
unsigned int Certificate::GetSubjectDERSize() {
    NameDer(m_subjectDer, false);
    return m_subjectDer.size;
}

const unsigned char* Certificate::GetIssuerDER() {
    return NameDer(m_issuerDer, true);
}

unsigned int Certificate::GetIssuerDERSize() {
    NameDer(m_issuerDer, true);
    return m_issuerDer.size;
}

// Never returns null, so the size is what tells whether there is a serial number. One whose
// encoding is larger than m_serialDer isn't stored and leaves the size at 0.
const unsigned char* Certificate::GetSerialNumberDER() {
    if (m_serialDerSize == 0 && m_x509) {
        const ASN1_INTEGER* serial = X509_get0_serialNumber(m_x509.get());
        const int length = serial != nullptr ? i2d_ASN1_INTEGER(serial, nullptr) : 0;
        if (length > 0 && static_cast<size_t>(length) <= sizeof m_serialDer) {
            // i2d_ASN1_INTEGER moves the pointer past what it wrote, so it works on a separate
            // one.
            unsigned char* out = m_serialDer;
            if (i2d_ASN1_INTEGER(serial, &out) == length)
                m_serialDerSize = static_cast<uint32_t>(length);
            else
                std::memset(m_serialDer, 0, sizeof m_serialDer);
        }
    }
    return m_serialDer;
}

unsigned int Certificate::GetSerialNumberDERSize() {
    GetSerialNumberDER();
    return m_serialDerSize;
}

// Looks for the QcSSCD statement in each qcStatements extension. One that can't be decoded is
// skipped rather than ending the search, and false also covers an object without a certificate.
bool Certificate::IsQSCD() const {
    if (!m_x509)
        return false;
    const int count = X509_get_ext_count(m_x509.get());
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(m_x509.get(), i);
        char dotted[64];
        if (extension == nullptr || OBJ_obj2txt(dotted, sizeof dotted, X509_EXTENSION_get_object(extension), 1) <= 0 ||
            std::strcmp(dotted, kQcStatementsOid) != 0)
            continue;
        const X509V3_EXT_METHOD* method = nullptr;
        void* value = QEL_X509Ext_D2i(extension, &method);
        if (value == nullptr)
            continue;
        const bool found = ListsStatement(method, value, kQcSscdOid);
        // The value has to be freed through the method that decoded it, and only after
        // ListsStatement has finished reading it.
        QEL_X509Ext_FreeValue(method, value);
        if (found)
            return true;
    }
    return false;
}

// ---- the record built from a certificate object

CardCertificateRecord::CardCertificateRecord(Card& card, const Certificate& certificate, unsigned char recordNumber)
    : CardCertificateRecord(card.GetCardType()) {
    m_certificate =
        std::make_unique<CardCertificate>(certificate.GetCertificateData(), certificate.GetCertificateDataSize());
    // Only CA certificates get a flag set here. recordNumber is used for CardTypeStarcos37 alone;
    // for the other card types the argument has no effect.
    if (certificate.IsCACertificate()) {
        if (card.GetCardType() == CardTypeStarcos37) {
            m_attr.m_flags = CardFlagStoreRootCert;
            m_recordNumber = recordNumber;
        } else {
            m_attr.m_flags = CardFlagRootCert;
        }
    }
}

// ---- FileStorage

FileStorage::FileStorage() : CoreObject(CoreObjectTypeFileStorage), m_contentSize(0) {
    std::memset(m_label, 0, sizeof m_label);
}

FileStorage::~FileStorage() = default;

// The old content is released first, so if memory runs out the object is left empty with size 0
// and not with a size that lacks its data.
int FileStorage::CopyContent(const unsigned char* data, unsigned int size) {
    m_content.reset();
    m_contentSize = 0;
    std::unique_ptr<unsigned char[]> copy = CopyOf(data, size);
    if (!copy)
        return ERR_NO_MEMORY;
    m_content = std::move(copy);
    m_contentSize = size;
    return OK;
}

// Copies the content before it touches the binding and flags, so a failed copy leaves those two as
// they were. An empty file is refused.
int FileStorage::SetFileStorage(CardFileStorageRecord* record, CardFileStorage* value) {
    if (record == nullptr || value == nullptr || value->GetFileData() == nullptr || value->GetFileSize() == 0)
        return ERR_INVALID_PARAMETER;
    const int result = CopyContent(value->GetFileData(), value->GetFileSize());
    if (result != OK)
        return result;
    BindToCardObject(record->m_attr.GetObjectId());
    m_flags.m_flag1 = (record->m_attr.m_flags & kRecordPrivateFile) != 0 ? 1 : 0;
    return OK;
}

int FileStorage::SetFileStorage(const unsigned char* data, unsigned int size, bool isPrivate) {
    if (data == nullptr || size == 0)
        return ERR_INVALID_PARAMETER;
    const int result = CopyContent(data, size);
    if (result != OK)
        return result;
    // The flags are reset as a whole, so m_flag1 and m_flag2 have to be set after this line.
    m_flags = CoreObjectFlags{};
    SetCardObjectId(0);
    m_flags.m_flag2 = 1;
    m_flags.m_flag1 = isPrivate ? 1 : 0;
    return OK;
}

// Needs m_flag0 as well as a pair; without either there is no record to look for. The match is by
// object id.
CardFileStorageRecord* FileStorage::GetCardFileStorageRecord(ReaderCardPair* pair) {
    if (pair == nullptr || !m_flags.m_flag0)
        return nullptr;
    return FirstWithObjectId(pair->GetCardFileStorageList(false), GetCardObjectId());
}

// Unlike the certificate's label there is no fallback: without a record, or if conversion fails,
// the result is an empty string with length 0.
const char* FileStorage::GetAttrLabel(ReaderCardPair* pair, unsigned int& length) {
    std::memset(m_label, 0, sizeof m_label);
    const CardFileStorageRecord* record = GetCardFileStorageRecord(pair);
    if (record != nullptr && !UnicodeToUtf8(record->m_attr.GetLabel().c_str(), m_label, sizeof m_label))
        std::memset(m_label, 0, sizeof m_label);
    length = static_cast<unsigned int>(strnlen(m_label, sizeof m_label));
    return m_label;
}

}  // namespace Cardloft::Core
