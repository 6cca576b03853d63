/*
 * Collects the parts of a PKCS#10 certificate request, then builds, signs and DER-encodes it with
 * OpenSSL. The Add and Set methods mostly just store their input; names, OIDs and DER are tried
 * when CreatePkcs10 runs, which stops at the first failing step and returns its result code. A
 * build works on its own OpenSSL objects and leaves the stored content alone, so a second call
 * starts from the same content until Clear is called. Just before signing, an optional callback
 * may replace the request info. VerifySignature does not depend on the collected content.
 */
#include "QELCertificateRequest/Pkcs10.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "QELCertificateRequest/Utils.h"
#include "QELLogging/QEL_LogHelper.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext.h"
#include "qel_openssl/qel_x509req.h"

namespace qelCertReqPKCS10 {

namespace {

const char kDocumentHashesOid[] = "1.3.6.1.4.1.97531.4.12";

using ReqPtr = qelssl::Owner<X509_REQ>;
using NamePtr = qelssl::Owner<X509_NAME>;
using GeneralNamePtr = qelssl::Owner<GENERAL_NAME>;
using GeneralNamesPtr = qelssl::Owner<GENERAL_NAMES>;
using ExtensionsPtr = qelssl::Owner<STACK_OF(X509_EXTENSION)>;
using ExtensionPtr = qelssl::Owner<X509_EXTENSION>;
using BitStringPtr = qelssl::Owner<ASN1_BIT_STRING>;
using EkuPtr = qelssl::Owner<EXTENDED_KEY_USAGE>;
using ObjectPtr = qelssl::Owner<ASN1_OBJECT>;
using TypePtr = qelssl::Owner<ASN1_TYPE>;
using StringPtr = qelssl::Owner<ASN1_STRING>;
using OctetPtr = qelssl::Owner<ASN1_OCTET_STRING>;
using BasicConstraintsPtr = qelssl::Owner<BASIC_CONSTRAINTS>;
using DocHashesPtr = qelssl::Owner<QEL_DOCUMENT_HASHES>;
using DocHashPtr = qelssl::Owner<QEL_DOCUMENT_HASH>;
using InfoPtr = qelssl::Owner<QEL_X509_REQ_INFO>;
using MdCtxPtr = qelssl::Owner<EVP_MD_CTX>;
using BytesPtr = qelssl::OpensslBytes;
using TextPtr = qelssl::MallocString;

qelstd::QELBasicString<wchar_t> Wide(const qelstd::QELBasicString<char>& text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}

// KU_ value to its KeyUsage named bit; -1 for anything else.
int NamedBit(int value) {
    return value > 0 ? QEL_KeyUsage_Bit(static_cast<unsigned int>(value)) : -1;
}

// One complete DER element and nothing after it.
bool IsOneDerElement(const unsigned char* der, size_t size) {
    if (!der || size == 0 || size > 0x7FFFFFFF)
        return false;
    const unsigned char* p = der;
    long length = 0;
    int tag = 0, xclass = 0;
    int ret = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(size));
    // 0x80 marks a header that cannot be read, and 0x21 a constructed element of indefinite
    // length, which BER allows and DER does not.
    if ((ret & 0x80) != 0 || ret == 0x21)
        return false;
    // Header plus content must fill the buffer: for 30 03 02 01 05 the header takes 2 bytes and
    // the length is 3, so a size of 5 passes and a sixth byte is refused.
    if (static_cast<size_t>(p - der) + static_cast<size_t>(length) != size)
        return false;
    // The checks above read the outer header alone. ASN1_parse walks the nested elements too, and
    // the null BIO swallows its printout.
    qelssl::Owner<BIO> scratch(BIO_new(BIO_s_null()));
    return scratch && ASN1_parse(scratch.get(), der, static_cast<long>(size), 0) == 1;
}

// The value of a text other-name: a string of the given type holding the
// bytes. Types whose value is no string (BOOLEAN, NULL, OBJECT ...) fail.
ASN1_TYPE* OtherNameValue(int type, const qelstd::QELBasicString<char>& value) {
    // MBSTRING_UTF8 describes an input encoding and is no ASN.1 tag, so it is mapped to the
    // matching string type. The other MBSTRING values reach the default branch and fail.
    if (type == MBSTRING_UTF8)
        type = V_ASN1_UTF8STRING;
    switch (type) {
    case V_ASN1_OCTET_STRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
        break;
    default:
        return nullptr;
    }
    StringPtr s(ASN1_STRING_type_new(type));
    TypePtr t(ASN1_TYPE_new());
    if (!s || !t || !ASN1_STRING_set(s.get(), value.data(), static_cast<int>(value.size())))
        return nullptr;
    // ASN1_TYPE_set takes over the string, hence release(). Up to here both owners free their
    // objects on an early return.
    ASN1_TYPE_set(t.get(), type, s.release());
    return t.release();
}

// The result code of a failed signature, from the oldest entry of the
// thread's error queue, which is then emptied. The PKCS#11 engine registers
// its libraries at run time (numbers from ERR_LIB_USER on) and reports a
// failed PKCS#11 call with the PKCS#11 return value as reason.
int ClassifySignError() {
    unsigned long e = ERR_peek_error();
    ERR_clear_error();
    int lib = ERR_GET_LIB(e);
    int reason = ERR_GET_REASON(e);
    if (e == 0)
        return Pkcs10::SignFailed;
    if (lib == ERR_LIB_ENGINE && reason == ENGINE_R_FAILED_LOADING_PRIVATE_KEY)
        return Pkcs10::SignCancelled;
    // Reasons are numbered per library, so a built-in library's reason could equal a CKR value by
    // chance. Only libraries from ERR_LIB_USER on reach the switch, where for example 0x0A0 gives
    // WrongPin.
    if (lib < ERR_LIB_USER)
        return Pkcs10::SignFailed;
    switch (reason) {
    case 0x006:  // CKR_FUNCTION_FAILED
    case 0x050:  // CKR_FUNCTION_CANCELED
        return Pkcs10::SignCancelled;
    case 0x0A0:  // CKR_PIN_INCORRECT
        return Pkcs10::WrongPin;
    case 0x0A4:  // CKR_PIN_LOCKED
        return Pkcs10::PinBlocked;
    default:
        return Pkcs10::SignFailed;
    }
}

// Same public key in the request as in the signing key.
bool SamePublicKey(X509_REQ* request, EVP_PKEY* key) {
    EVP_PKEY* pub = X509_REQ_get0_pubkey(request);
    if (!pub)
        return false;
    ERR_set_mark();
    bool same = EVP_PKEY_eq(pub, key) == 1;
    // EVP_PKEY_eq also returns values other than 1 when it cannot compare the two keys, so the
    // encoded public keys decide in that case. A failed encoding leaves la at 0 or below and
    // counts as different.
    if (!same) {
        unsigned char* a = nullptr;
        unsigned char* b = nullptr;
        int la = i2d_PUBKEY(pub, &a);
        int lb = i2d_PUBKEY(key, &b);
        BytesPtr ownedA(a), ownedB(b);
        same = la > 0 && la == lb && std::memcmp(a, b, static_cast<size_t>(la)) == 0;
    }
    ERR_pop_to_mark();
    return same;
}

// ---- The steps of a build ---------------------------------------------------

// Subject: every attribute its own RDN, in insertion order.
int AddSubject(X509_NAME* subject, const qelstd::QELVector<Pkcs10::SubjectAttribute>& attributes) {
    for (const auto& a : attributes) {
        if (!X509_NAME_add_entry_by_txt(subject, a.object.c_str(), a.type,
                                        reinterpret_cast<const unsigned char*>(a.value.data()),
                                        static_cast<int>(a.value.size()), -1, 0))
            return Pkcs10::SubjectRefused;
    }
    return Pkcs10::Success;
}

// One alternative name of a text value (every type but the directory name).
int MakeGeneralName(const Pkcs10::SubjectAlternativeName& san, GeneralNamePtr& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(san.value.data());
    const int size = static_cast<int>(san.value.size());
    GeneralNamePtr gn(GENERAL_NAME_new());
    if (!gn)
        return Pkcs10::AltNameRefused;
    switch (san.type) {
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI: {
        StringPtr s(ASN1_IA5STRING_new());
        if (!s || !ASN1_STRING_set(s.get(), bytes, size))
            return Pkcs10::AltNameRefused;
        GENERAL_NAME_set0_value(gn.get(), san.type, s.release());
        break;
    }
    case GEN_IPADD: {
        ASN1_OCTET_STRING* ip = nullptr;
        int n = Utils::IP2OctetString(san.value.c_str(), ip);
        // IP2OctetString can leave an allocated string behind even when it returns 0, so the
        // string gets its owner before the result is tested.
        OctetPtr owned(ip);
        if (n == 0)
            return Pkcs10::BadIPAddress;
        GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, owned.release());
        break;
    }
    case GEN_RID: {
        // The flag 1 accepts dotted numbers only, unlike the 0 in PushExtendedKeyUsage, which
        // takes names such as "serverAuth" as well.
        ObjectPtr oid(OBJ_txt2obj(san.value.c_str(), 1));
        if (!oid)
            return Pkcs10::AltNameRefused;
        GENERAL_NAME_set0_value(gn.get(), GEN_RID, oid.release());
        break;
    }
    case GEN_OTHERNAME: {
        ObjectPtr oid(OBJ_txt2obj(san.object.c_str(), 1));
        TypePtr value(OtherNameValue(san.stringType, san.value));
        // This call can fail, so the owners keep both objects until it has succeeded. Releasing
        // earlier would leak them on failure, and not releasing afterwards would free them twice.
        if (!oid || !value || !GENERAL_NAME_set0_othername(gn.get(), oid.get(), value.get()))
            return Pkcs10::AltNameRefused;
        oid.release();
        value.release();
        break;
    }
    default:  // x400Address, ediPartyName
        return Pkcs10::AltNameRefused;
    }
    out = std::move(gn);
    return Pkcs10::Success;
}

// Appends the name to the list, which then owns it.
bool PushName(GENERAL_NAMES* names, GeneralNamePtr& gn) {
    if (!sk_GENERAL_NAME_push(names, gn.get()))
        return false;
    gn.release();
    return true;
}

// The text alternative names; the directory-name entries are collected into
// one name, appended after every other entry.
int AddTextAltNames(GENERAL_NAMES* names, NamePtr& directoryName, bool& critical,
                    const qelstd::QELVector<Pkcs10::SubjectAlternativeName>& altNames) {
    for (const auto& san : altNames) {
        // An extension has one critical flag, so a single critical entry makes the whole
        // subjectAltName critical.
        if (san.critical)
            critical = true;
        if (san.type == GEN_DIRNAME) {
            // Created on the first directory entry, so null later means that there was none. Given
            // the entries DNS, CN, e-mail and O, this loop lists DNS and e-mail, and
            // AddDirectoryName later adds one name holding CN and O.
            if (!directoryName)
                directoryName.reset(X509_NAME_new());
            if (!directoryName || !X509_NAME_add_entry_by_txt(directoryName.get(), san.object.c_str(), san.stringType,
                                                              reinterpret_cast<const unsigned char*>(san.value.data()),
                                                              static_cast<int>(san.value.size()), -1, 0))
                return Pkcs10::DirectoryNameRefused;
            continue;
        }
        GeneralNamePtr gn;
        const int rc = MakeGeneralName(san, gn);
        if (rc != Pkcs10::Success)
            return rc;
        if (!PushName(names, gn))
            return Pkcs10::AltNameRefused;
    }
    return Pkcs10::Success;
}

// DER other-names: an entry that does not decode is refused, not dropped.
int AddDerOtherNames(GENERAL_NAMES* names, bool& critical, const qelstd::QELVector<Pkcs10::OtherNameBinary>& others) {
    for (const auto& on : others) {
        ObjectPtr oid(OBJ_txt2obj(on.typeId.c_str(), 1));
        const unsigned char* p = on.value.GetData();
        const unsigned char* end = p + on.value.GetSize();
        TypePtr value(on.value.IsEmpty() ? nullptr : d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(on.value.GetSize())));
        GeneralNamePtr gn(GENERAL_NAME_new());
        // d2i_ASN1_TYPE moves p past the element it read, so p != end means trailing bytes: 05 00
        // passes and 05 00 00 is refused. An empty value arrives here as null and is refused too.
        if (!oid || !value || p != end || !gn || !GENERAL_NAME_set0_othername(gn.get(), oid.get(), value.get()))
            return Pkcs10::AltNameRefused;
        oid.release();
        value.release();
        if (!PushName(names, gn))
            return Pkcs10::AltNameRefused;
        if (on.critical)
            critical = true;
    }
    return Pkcs10::Success;
}

// Runs after the other two steps, because the directory name is complete only when the text
// entries have been walked. Ownership passes from directoryName to gn and then to the list, so a
// failed push still frees it.
int AddDirectoryName(GENERAL_NAMES* names, NamePtr& directoryName) {
    if (!directoryName)
        return Pkcs10::Success;
    GeneralNamePtr gn(GENERAL_NAME_new());
    if (!gn)
        return Pkcs10::DirectoryNameRefused;
    GENERAL_NAME_set0_value(gn.get(), GEN_DIRNAME, directoryName.release());
    return PushName(names, gn) ? Pkcs10::Success : Pkcs10::DirectoryNameRefused;
}

// Appends the extension of the value to the list.
bool PushExtension(STACK_OF(X509_EXTENSION) * extensions, int nid, bool critical, void* value) {
    // X509V3_EXT_i2d encodes the value and leaves it with the caller, which is why the callers
    // pass get() and keep their owners.
    ExtensionPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
    if (!ext || !sk_X509_EXTENSION_push(extensions, ext.get()))
        return false;
    ext.release();
    return true;
}

bool PushBasicConstraints(STACK_OF(X509_EXTENSION) * extensions, bool cA, int pathLength, bool critical) {
    BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
    if (!bc)
        return false;
    bc->ca = cA ? 0xFF : 0;
    // A pathLength of -1 leaves pathlen unset, so the extension states no limit, while 0 is a real
    // limit that allows no further intermediate CA. Once assigned, pathlen is freed together with
    // bc.
    if (pathLength >= 0) {
        bc->pathlen = ASN1_INTEGER_new();
        if (!bc->pathlen || !ASN1_INTEGER_set(bc->pathlen, pathLength))
            return false;
    }
    return PushExtension(extensions, NID_basic_constraints, critical, bc.get());
}

// keyUsage, critical when any usage asks for it.
bool PushKeyUsage(STACK_OF(X509_EXTENSION) * extensions, const qelstd::QELVector<Pkcs10::KeyUsage>& usages) {
    BitStringPtr bits(ASN1_BIT_STRING_new());
    bool critical = false;
    if (!bits)
        return false;
    for (const auto& ku : usages) {
        if (!ASN1_BIT_STRING_set_bit(bits.get(), NamedBit(ku.value), 1))
            return false;
        critical = critical || ku.critical;
    }
    return PushExtension(extensions, NID_key_usage, critical, bits.get());
}

// extendedKeyUsage; an unknown name is refused, not dropped.
bool PushExtendedKeyUsage(STACK_OF(X509_EXTENSION) * extensions,
                          const qelstd::QELVector<Pkcs10::ExtendedKeyUsage>& usages) {
    EkuPtr eku(sk_ASN1_OBJECT_new_null());
    bool critical = false;
    if (!eku)
        return false;
    for (const auto& e : usages) {
        ObjectPtr oid(OBJ_txt2obj(e.object.c_str(), 0));
        if (!oid || !sk_ASN1_OBJECT_push(eku.get(), oid.get()))
            return false;
        oid.release();
        critical = critical || e.critical;
    }
    return PushExtension(extensions, NID_ext_key_usage, critical, eku.get());
}

// The raw attributes, each one complete DER element.
int AddAttributes(X509_REQ* request, const std::vector<Pkcs10::ReqAtribute>& attributes) {
    for (const auto& a : attributes) {
        // A value added as V_ASN1_SEQUENCE is held as a full encoding, header included, and
        // written into the request unchanged. The element check comes first because malformed
        // bytes here would break the DER of the whole request.
        if (!IsOneDerElement(a.value.GetData(), a.value.GetSize()) ||
            !X509_REQ_add1_attr_by_txt(request, a.object.c_str(), V_ASN1_SEQUENCE, a.value.GetData(),
                                       static_cast<int>(a.value.GetSize())))
            return Pkcs10::AttributeRefused;
    }
    return Pkcs10::Success;
}

// The digest of the signature algorithm's name, or of the digest part of a
// signature algorithm; null when there is none.
const EVP_MD* SignatureDigest(const char* signatureAlgorithm) {
    int nid = OBJ_txt2nid(signatureAlgorithm);
    // A digest name such as "SHA256" is found by this lookup. "ecdsa-with-SHA256" names no digest
    // itself and reaches SHA-256 through OBJ_find_sigid_algs. An algorithm without a separate
    // digest, such as Ed25519, ends as null, and CreatePkcs10 then returns NoDigest.
    const EVP_MD* md = nid != NID_undef ? EVP_get_digestbyname(OBJ_nid2sn(nid)) : nullptr;
    int mdNid = NID_undef;
    if (!md && nid != NID_undef && OBJ_find_sigid_algs(nid, &mdNid, nullptr) && mdNid != NID_undef)
        md = EVP_get_digestbynid(mdNid);
    return md;
}

// Signs; the error queue then belongs to this signature alone. Padding 1 or
// -1: a plain signature; otherwise through a digest-sign context with the
// RSA padding (and PSS salt length), ignored for keys that are not RSA.
int SignRequest(X509_REQ* request, EVP_PKEY* key, const EVP_MD* md, int padding, int pssSaltLength) {
    ERR_clear_error();
    bool signedOk;
    if (padding == 1 || padding == -1) {
        signedOk = X509_REQ_sign(request, key, md) > 0;
    } else {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        int defaultNid = NID_undef;
        // A result of 2 means that the key's default digest is mandatory, and NID_undef that there
        // must be none, as with Ed25519. Such a key gets a null digest, whatever the algorithm
        // name gave.
        const EVP_MD* use =
            EVP_PKEY_get_default_digest_nid(key, &defaultNid) == 2 && defaultNid == NID_undef ? nullptr : md;
        if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, use, nullptr, key) <= 0) {
            ERR_clear_error();
            return Pkcs10::DigestSignInitFailed;
        }
        // On a key that is not RSA the padding calls fail, which is accepted. Popping to the mark
        // keeps their errors away from ClassifySignError, which would take them for the cause of a
        // failed signature. The padding mode is set before the salt length, because OpenSSL
        // accepts a salt length for PSS only.
        ERR_set_mark();
        EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
        if (padding == RSA_PKCS1_PSS_PADDING)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSaltLength);
        ERR_pop_to_mark();
        signedOk = X509_REQ_sign_ctx(request, ctx.get()) > 0;
    }
    return signedOk ? Pkcs10::Success : ClassifySignError();
}

// The request's DER and the hex SHA-1 of its public-key bits.
int EncodeRequest(X509_REQ* request, qelstd::QELArray<unsigned char>& der, qelstd::QELBasicString<char>& keyIdHex) {
    unsigned char* encoded = nullptr;
    int length = i2d_X509_REQ(request, &encoded);
    BytesPtr ownedDer(encoded);
    if (length <= 0)
        return Pkcs10::GeneralError;
    char* hex = nullptr;
    if (QEL_X509Req_GetSKID(request, &hex) != 0)
        return Pkcs10::GeneralError;
    TextPtr ownedHex(hex);
    // The outputs are assigned only after both encodings have succeeded, so a failure leaves the
    // caller's values as they were. On success they are replaced, not appended to.
    der = qelstd::QELArray<unsigned char>(encoded, static_cast<size_t>(length));
    keyIdHex = hex;
    return Pkcs10::Success;
}

}  // namespace

// The OpenSSL objects of one build; released on every path.
struct Pkcs10::Build {
    // An allocation here may return null; CreatePkcs10 tests for that once, before the first step.
    ReqPtr request{X509_REQ_new()};
    NamePtr subject{X509_NAME_new()};
    GeneralNamesPtr altNames{GENERAL_NAMES_new()};
    // Stays null until AddTextAltNames meets a directory entry, so null is a normal state for this
    // member.
    NamePtr directoryName;
    bool altNamesCritical = false;
    ExtensionsPtr extensions{sk_X509_EXTENSION_new_null()};
};

// Starts without basicConstraints and without a callback. m_logger is a raw pointer owned by the
// builder, freed in the destructor or replaced by InitializeLogger.
Pkcs10::Pkcs10()
    : m_basicConstraintsAbsent(true),
      m_cA(false),
      m_pathLength(0),
      m_basicConstraintsCritical(false),
      m_logger(new QELCertificateRequestPrivat::QEL_LogHelper(L"Pkcs10")),
      m_callback(nullptr),
      m_callbackUserData(nullptr) {
    // Digests resolve by name without filling OpenSSL's name tables here:
    // EVP_get_digestbyname (and EVP_get_cipherbyname) add every digest
    // (cipher) on their first call. This builder is constructed while the
    // library loads, where filling the tables would cost every host.
}

Pkcs10::~Pkcs10() {
    // The logger is gone before Clear runs, so Clear must not log.
    delete m_logger;
    m_logger = nullptr;
    Clear();
}

void Pkcs10::InitializeLogger() {
    delete m_logger;
    m_logger = new QELCertificateRequestPrivat::QEL_LogHelper(L"Pkcs10");
}

// Resets the request content alone: the callback, its user data and the logger stay in place for
// the next build.
void Pkcs10::Clear() {
    ClearBasicConstraints();
    m_keyUsages.RemoveAll();
    m_extendedKeyUsages.RemoveAll();
    m_subjectAttributes.RemoveAll();
    m_subjectAlternativeNames.RemoveAll();
    m_attributes.RemoveAll();
    m_otherNames.RemoveAll();
    m_documentHashes.RemoveAll();
}

// Only null is refused here. The attribute name and the string type are first tried in AddSubject,
// so a bad one shows up as SubjectRefused from CreatePkcs10.
int Pkcs10::AddSubjectAttribute(const char* object, const char* value, int type) {
    if (!object || !value)
        return BadParameter;
    m_subjectAttributes.Add(SubjectAttribute{object, value, type});
    return Success;
}

int Pkcs10::RemoveSubjectAttribute(const char* object) {
    if (!object)
        return BadParameter;
    auto& v = m_subjectAttributes.GetVector();
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].object == object)
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return Success;
}

int Pkcs10::AddSubjectAlternativeName(int type, const char* value, bool critical) {
    // The GEN_ types run from 0 to 8. The unsigned cast turns a negative type into a large number,
    // so one comparison covers both ends.
    if (static_cast<unsigned int>(type) > 8 || !value)
        return BadParameter;
    // Entries made here have string type 0, which OtherNameValue refuses at build time, so
    // other-names need the dedicated overloads.
    m_subjectAlternativeNames.Add(SubjectAlternativeName{type, "", value, critical, 0});
    return Success;
}

int Pkcs10::AddSubjectAlternativeName_DirectoryName(const char* object, const char* value, int type, bool critical) {
    if (!object || !value)
        return BadParameter;
    m_subjectAlternativeNames.Add(SubjectAlternativeName{GEN_DIRNAME, object, value, critical, type});
    return Success;
}

int Pkcs10::AddSubjectAlternativeName_OtherName(const char* typeId, const char* value, int type, bool critical) {
    if (!typeId || !value)
        return BadParameter;
    m_subjectAlternativeNames.Add(SubjectAlternativeName{GEN_OTHERNAME, typeId, value, critical, type});
    return Success;
}

// The DER is decoded only in AddDerOtherNames. These entries live in their own collection and so
// follow the text names in the extension, whatever the order of the calls.
int Pkcs10::AddSubjectAlternativeName_OtherName(const char* typeId, const qelstd::QELArray<unsigned char>& der,
                                                bool critical) {
    if (!typeId)
        return BadParameter;
    m_otherNames.Add(OtherNameBinary{typeId, der, critical});
    return Success;
}

int Pkcs10::SetBasicConstraints(bool cA, int pathLength, bool critical) {
    // -1 stands for no path length, as PushBasicConstraints writes one only from 0 upward.
    if (pathLength < -1)
        return BadParameter;
    m_cA = cA;
    m_pathLength = pathLength;
    m_basicConstraintsCritical = critical;
    // This flag decides whether CreatePkcs10 writes the extension; the three fields above count
    // only while it is false.
    m_basicConstraintsAbsent = false;
    return Success;
}

void Pkcs10::ClearBasicConstraints() {
    m_basicConstraintsAbsent = true;
    m_cA = false;
    m_pathLength = 0;
    m_basicConstraintsCritical = false;
}

int Pkcs10::SetKeyUsage(int value, bool critical) {
    // Refusing unknown values here keeps NamedBit from returning -1 for them in GetKeyUsage, where
    // the result is a shift count, and in PushKeyUsage, where it is a bit index.
    if (NamedBit(value) < 0)
        return GeneralError;
    m_keyUsages.Add(KeyUsage{value, critical});
    return Success;
}

// Adds to the usages already collected. Mask bits that match no named usage are ignored, and a
// mask without a match still returns Success.
int Pkcs10::SetKeyUsageAll(int mask, bool critical) {
    for (int bit = 0; bit < QEL_KEY_USAGE_BIT_COUNT; ++bit) {
        const int value = static_cast<int>(QEL_KeyUsage_Value(bit));
        if (mask & value)
            m_keyUsages.Add(KeyUsage{value, critical});
    }
    return Success;
}

// Reaches only the usages collected so far. One added later as critical makes the extension
// critical again, since PushKeyUsage needs just one.
void Pkcs10::SetKeyUsageCritical(bool critical) {
    for (auto& ku : m_keyUsages)
        ku.critical = critical;
}

void Pkcs10::ClearKeyUsage() {
    m_keyUsages.RemoveAll();
}

// The mask is built from named bit numbers, not from the values given to SetKeyUsage: usages at
// named bits 0 and 5 give 1 | 32 = 33.
unsigned int Pkcs10::GetKeyUsage() const {
    unsigned int mask = 0;
    for (const auto& ku : m_keyUsages)
        mask |= 1u << NamedBit(ku.value);
    return mask;
}

int Pkcs10::AddExtendedKeyUsage(const char* object, bool critical) {
    if (!object)
        return BadParameter;
    // The name is looked up at build time, and one that OpenSSL cannot resolve makes CreatePkcs10
    // return GeneralError.
    m_extendedKeyUsages.Add(ExtendedKeyUsage{object, critical});
    return Success;
}

int Pkcs10::AddAttribute(const char* object, const qelstd::QELArray<unsigned char>& der) {
    if (!object)
        return BadParameter;
    // The bytes must be one complete DER element. AddAttributes checks this during the build and
    // answers AttributeRefused if they are not.
    m_attributes.Add(ReqAtribute{object, der});
    return Success;
}

int Pkcs10::AddQELDocumentHash(const qelstd::QELBasicString<char>& hashAlg, const qelstd::QELArray<unsigned char>& hash,
                               const qelstd::QELBasicString<char>& docInfo) {
    m_documentHashes.Add(QELDocHash{hashAlg, hash, docInfo});
    return Success;
}

int Pkcs10::SetOnBeforeReguestSignCallback(OnBeforeReguestSignCallback callback, void* userData) {
    // Passing null removes the callback. userData is kept as a bare pointer and handed back when a
    // build reaches OnBeforeSign, so what it points to must live that long.
    m_callback = callback;
    m_callbackUserData = userData;
    return Success;
}

// Encodes the collected hashes into one attribute. An unusable entry is logged and skipped, which
// fails the step only when nothing is left: a 32-byte and a 20-byte hash, both under SHA256, give
// Success with one element. Without collected hashes no attribute is added.
int Pkcs10::AddQELDocumentHashes(std::vector<ReqAtribute>& attributes) {
    if (m_documentHashes.IsEmpty())
        return Success;
    DocHashesPtr hashes(QEL_DOCUMENT_HASHES_new());
    if (!hashes)
        return DocumentHashesFailed;
    for (const auto& entry : m_documentHashes) {
        int nid = OBJ_txt2nid(entry.hashAlg.c_str());
        if (nid == NID_undef) {
            m_logger->WarningFormat(L"Can not get NID from hashAlg: %ls", Wide(entry.hashAlg).c_str());
            continue;
        }
        const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(nid));
        // A name that OpenSSL knows but that is no digest gives a null md and size 0, and is
        // skipped with the same warning as a wrong length.
        int size = md ? EVP_MD_get_size(md) : 0;
        if (!md || entry.hash.GetSize() != static_cast<size_t>(size)) {
            m_logger->WarningFormat(L"Hash data has wrong size! Size=%d but for %ls it should be=%d",
                                    static_cast<int>(entry.hash.GetSize()), Wide(entry.hashAlg).c_str(), size);
            continue;
        }
        const char* docInfo = entry.docInfo.empty() ? nullptr : entry.docInfo.c_str();
        DocHashPtr element(QEL_Attr_QelDocHash_Create(md, entry.hash.GetData(), entry.hash.GetSize(), docInfo));
        if (!element) {
            m_logger->ErrorFormat(L"QEL_Attr_QelDocHash_Create failed! HashAlg=%ls, DocInfo=%ls",
                                  Wide(entry.hashAlg).c_str(), Wide(entry.docInfo).c_str());
            continue;
        }
        if (sk_QEL_DOCUMENT_HASH_push(hashes.get(), element.get()) <= 0) {
            m_logger->ErrorFormat(L"sk_QEL_DOCUMENT_HASH_push failed! HashAlg=%ls, DocInfo=%ls",
                                  Wide(entry.hashAlg).c_str(), Wide(entry.docInfo).c_str());
            continue;
        }
        // The list owns the element from here on; on the continue paths above, its owner still
        // frees it.
        element.release();
    }
    if (sk_QEL_DOCUMENT_HASH_num(hashes.get()) <= 0) {
        m_logger->Error(L"Noting was added to QEL_DOCUMENT_HASHES! Check for errors/warnings.");
        return DocumentHashesFailed;
    }
    unsigned char* der = nullptr;
    int length = i2d_QEL_DOCUMENT_HASHES(hashes.get(), &der);
    BytesPtr owned(der);
    if (length <= 0) {
        m_logger->Error(L"i2d_QEL_DOCUMENT_HASHES failed!");
        return DocumentHashesFailed;
    }
    // Only this build's attribute list gets it: the collected content stays.
    attributes.push_back(ReqAtribute{kDocumentHashesOid, qelstd::QELArray<unsigned char>(der, length)});
    return Success;
}

// Gives the callback the DER of the request info that is about to be signed. The request stays as
// it is unless the callback returns true and sets modified; without modified, the replacement is
// ignored.
int Pkcs10::OnBeforeSign(Build& build, EVP_PKEY* key) {
    if (!m_callback)
        return Success;
    m_logger->Info(L"OnBeforeReguestSignCallback callback function is set.");
    unsigned char* der = nullptr;
    int length = i2d_QEL_X509_REQ_INFO(QEL_X509_REQ_get0_X509_REQ_INFO(build.request.get()), &der);
    BytesPtr owned(der);
    if (length <= 0) {
        m_logger->Error(L"OnBeforeReguestSignCallback:i2d_X509_REQ_INFO failed.");
        return CallbackFailed;
    }
    qelstd::QELArray<unsigned char> info(der, static_cast<size_t>(length));
    qelstd::QELArray<unsigned char> replacement;
    bool modified = false;
    bool ok = false;
    // An exception from the callback is turned into CallbackFailed, so it does not leave
    // CreatePkcs10.
    try {
        ok = m_callback(info, replacement, modified, m_callbackUserData);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        m_logger->Error(L"OnBeforeReguestSignCallback call failed.");
        return CallbackFailed;
    }
    if (!modified) {
        m_logger->Info(L"OnBeforeReguestSignCallback successfully called. X509 request is not modified.");
        return Success;
    }
    m_logger->Info(L"OnBeforeReguestSignCallback successfully called. X509 request is modified.");
    if (replacement.IsEmpty()) {
        m_logger->Error(L"OnBeforeReguestSignCallback CertificateRequestInfo is empty.");
        return CallbackFailed;
    }
    const unsigned char* p = replacement.GetData();
    InfoPtr decoded(d2i_QEL_X509_REQ_INFO(nullptr, &p, static_cast<long>(replacement.GetSize())));
    if (!decoded || !QEL_X509_REQ_set_X509_REQ_INFO(build.request.get(), decoded.get())) {
        m_logger->Error(L"OnBeforeReguestSignCallback:d2i_X509_REQ_INFO failed.");
        return CallbackFailed;
    }
    // A request whose public key is not the signing key's could never verify.
    if (!SamePublicKey(build.request.get(), key)) {
        m_logger->Error(L"OnBeforeReguestSignCallback: the public key of the request does not match the signing key.");
        return CallbackFailed;
    }
    return Success;
}

// Runs the build in a fixed order: names, extensions, subject and key, attributes, callback,
// signature, encoding. The content must be complete before OnBeforeSign shows it to the callback,
// and nothing may change the request info after SignRequest, because the signature covers it. der
// and keyIdHex are written only on Success.
int Pkcs10::CreatePkcs10(EVP_PKEY* key, const char* signatureAlgorithm, qelstd::QELArray<unsigned char>& der,
                         qelstd::QELBasicString<char>& keyIdHex, int padding, int pssSaltLength) {
    if (!signatureAlgorithm)
        return BadParameter;
    Build b;
    // Version number 0 denotes v1, the version PKCS#10 defines.
    if (!b.request || !b.subject || !b.altNames || !b.extensions || !X509_REQ_set_version(b.request.get(), 0))
        return GeneralError;
    int rc = AddSubject(b.subject.get(), m_subjectAttributes);
    if (rc == Success)
        rc = AddTextAltNames(b.altNames.get(), b.directoryName, b.altNamesCritical, m_subjectAlternativeNames);
    if (rc == Success)
        rc = AddDerOtherNames(b.altNames.get(), b.altNamesCritical, m_otherNames);
    if (rc == Success)
        rc = AddDirectoryName(b.altNames.get(), b.directoryName);
    if (rc != Success)
        return rc;

    // Extensions, in the order subjectAltName, basicConstraints, keyUsage,
    // extendedKeyUsage.
    STACK_OF(X509_EXTENSION)* extensions = b.extensions.get();
    // Absent parts push nothing, so a request without extensions gets no extension attribute
    // further down. The chain stops at the first failure, and the caller sees GeneralError
    // whichever extension failed.
    if ((sk_GENERAL_NAME_num(b.altNames.get()) > 0 &&
         !PushExtension(extensions, NID_subject_alt_name, b.altNamesCritical, b.altNames.get())) ||
        (!m_basicConstraintsAbsent &&
         !PushBasicConstraints(extensions, m_cA, m_pathLength, m_basicConstraintsCritical)) ||
        (!m_keyUsages.IsEmpty() && !PushKeyUsage(extensions, m_keyUsages)) ||
        (!m_extendedKeyUsages.IsEmpty() && !PushExtendedKeyUsage(extensions, m_extendedKeyUsages)))
        return GeneralError;

    // A null key is noticed only here, so errors in names and extensions take precedence over it.
    if (!key || !X509_REQ_set_subject_name(b.request.get(), b.subject.get()) ||
        !X509_REQ_set_pubkey(b.request.get(), key))
        return GeneralError;
    if (sk_X509_EXTENSION_num(extensions) > 0 && !X509_REQ_add_extensions(b.request.get(), extensions))
        return GeneralError;

    // Raw attributes, then this build's document-hashes attribute.
    std::vector<ReqAtribute> attributes(m_attributes.begin(), m_attributes.end());
    rc = AddQELDocumentHashes(attributes);
    if (rc == Success)
        rc = AddAttributes(b.request.get(), attributes);
    if (rc != Success)
        return rc;

    // An algorithm without a digest stops the build before the callback runs and before the
    // private key is used.
    const EVP_MD* md = SignatureDigest(signatureAlgorithm);
    if (!md)
        return NoDigest;
    rc = OnBeforeSign(b, key);
    if (rc == Success)
        rc = SignRequest(b.request.get(), key, md, padding, pssSaltLength);
    if (rc == Success)
        rc = EncodeRequest(b.request.get(), der, keyIdHex);
    return rc;
}

// Checks the signature against the given key and does not compare that key with the public key
// inside the request. Bytes after the request are refused as BadParameter.
int Pkcs10::VerifySignature(const qelstd::QELArray<unsigned char>& der, EVP_PKEY* key) {
    if (der.IsEmpty())
        return BadParameter;
    const unsigned char* p = der.GetData();
    ReqPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!request || p != der.GetData() + der.GetSize()) {
        ERR_clear_error();
        return BadParameter;
    }
    // Without a key the result is VerifyError, the same as for a negative value from OpenSSL,
    // while 0 becomes SignatureInvalid.
    int rc = key ? X509_REQ_verify(request.get(), key) : -1;
    // The queue is emptied so that a failed check leaves no stale errors for later OpenSSL calls
    // on this thread.
    ERR_clear_error();
    if (rc == 1)
        return Success;
    return rc == 0 ? SignatureInvalid : VerifyError;
}

}  // namespace qelCertReqPKCS10
