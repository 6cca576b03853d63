// CrlIdentifier, OcspIdentifier and the complete-revocation-references
// attribute (RFC 5126, section 6.2.2).
#include "QELCrypt2/RevocationRefsAttribute.h"

#include <utility>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "cms/AttributeSupport.h"
#include "qel_openssl/qel_ess.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {
namespace {

using QELCrypt2Privat::AttributeFail;

// Turns CRLs and OCSP responses into an attribute of digests and names that identify them, and
// reads such an attribute back into two lists of identifiers. Creation gathers the CRLs and the
// basic responses in two stacks, pairs them by index and packs the result as the attribute's
// value. Decoding clones the attribute, checks its OID and then fills the lists. The inner
// builders report failure as null, which the outer CreateRevocationRefs turns into an exception.
// Structures under construction sit in owners that let go only when a parent has taken them.
const char kRevocationRefsOid[] = "1.2.840.113549.1.9.16.2.22";
const int kNameFlags = 0x1010008;  // XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_ESC_QUOTE

// thisUpdate as UTCTime; null when UTCTime cannot hold it (RFC 5280 section
// 4.1.2.5: only 1950 to 2049) or it cannot be read.
ASN1_UTCTIME* UtcTimeOf(const ASN1_TIME* time) {
    struct tm tm = {};
    // tm_year counts from 1900, so the accepted values 50 to 149 are the years 1950 to 2049.
    if (!time || !ASN1_TIME_to_tm(time, &tm) || tm.tm_year < 50 || tm.tm_year >= 150)
        return nullptr;
    char text[64];
    // Only two digits of the year are written: 2031 has tm_year 131 and gives 31. UTCTime reads 50
    // to 99 as 19xx and 00 to 49 as 20xx, so after the range check above the century is not lost.
    std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    qelssl::Owner<ASN1_UTCTIME> utc(ASN1_UTCTIME_new());
    if (!utc || !ASN1_UTCTIME_set_string(utc.get(), text))
        return nullptr;
    return utc.release();
}

// crlIdentifier of the CRL; `skip` when thisUpdate does not fit UTCTime.
ESI_CRL_IDENTIFIER* NewCrlIdentifier(X509_CRL* crl, bool& skip) {
    // A null result has two meanings, told apart by `skip`: when it is set the caller leaves the
    // identifier out and goes on, when it is clear the caller fails.
    skip = false;
    qelssl::Owner<ESI_CRL_IDENTIFIER> id(ESI_CRL_IDENTIFIER_new());
    if (!id)
        return nullptr;
    qelssl::Owner<ASN1_UTCTIME> issued(UtcTimeOf(X509_CRL_get0_lastUpdate(crl)));
    if (!issued) {
        // A thisUpdate after 2049 that reads as a time: the hash alone
        // identifies the CRL.
        struct tm tm = {};
        // `skip` stays false where thisUpdate is absent or cannot be read, which makes the
        // reference fail.
        skip = X509_CRL_get0_lastUpdate(crl) && ASN1_TIME_to_tm(X509_CRL_get0_lastUpdate(crl), &tm) != 0;
        return nullptr;
    }
    // Null when the CRL has no readable CRL number extension. As `skip` is false by now, no
    // reference with an identifier can be made from such a CRL.
    qelssl::Owner<ASN1_INTEGER> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    qelssl::Owner<X509_NAME> issuer(X509_NAME_dup(X509_CRL_get_issuer(crl)));
    if (!number || !issuer)
        return nullptr;
    // The new structure comes with its own empty name and time. These owners take them, so that
    // they are freed on return once the fields point to the replacements.
    const qelssl::Owner<X509_NAME> unusedName(id->crlIssuer);
    const qelssl::Owner<ASN1_UTCTIME> unusedTime(id->crlIssuedTime);
    id->crlIssuer = issuer.release();
    id->crlIssuedTime = issued.release();
    id->crlNumber = number.release();
    return id.release();
}

std::wstring NameText(const X509_NAME* name) {
    return X509Name::NameToStringX500(name, kNameFlags);
}

// The basic responses of the OCSP responses, in order.
qelssl::Owner<STACK_OF(OCSP_BASICRESP)> BasicResponses(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses) {
    qelssl::Owner<STACK_OF(OCSP_BASICRESP)> stack(sk_OCSP_BASICRESP_new_null());
    if (!stack)
        AttributeFail(101, L"CreateRevocationRefs - pOcspResponses=NULL");
    // The order is kept because the responses are later paired with the CRLs by index. One
    // response with a bad status or without a basic response fails the whole call; leaving it out
    // would shift the ones after it to other CRLs.
    for (const QELOcsp2Lib::OcspResponse& next : responses) {
        if (next.m_eStatus != QELOcsp2Lib::OcspResponse::ocspRespStatusSuccessful)
            AttributeFail(102, L"CreateRevocationRefs - ocspResponse has bad status");
        const qelstd::QELArray<unsigned char> basic = next.GetBasicResponse();
        if (basic.IsEmpty())
            AttributeFail(102, L"CreateRevocationRefs - ocspResponseNext.GetBasicResponse() is empty");
        const unsigned char* p = basic.GetData();
        qelssl::Owner<OCSP_BASICRESP> decoded(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic.GetSize())));
        if (!decoded)
            AttributeFail(101, L"CreateRevocationRefs - pOcspResponse=NULL");
        // The stack takes the pointer only if the push succeeds, so the owner lets go afterwards:
        // on failure it still frees the response, and on success it is not freed twice.
        if (!sk_OCSP_BASICRESP_push(stack.get(), decoded.get()))
            AttributeFail(101, L"CreateRevocationRefs - sk_OCSP_BASICRESP_push()");
        decoded.release();
    }
    return stack;
}

}  // namespace

// ---- identifiers --------------------------------------------------------------

CrlIdentifier::CrlIdentifier() = default;
CrlIdentifier::~CrlIdentifier() = default;

// The hash and its algorithm decide alone; issuer, time and number take no part. An identifier
// without a hash equals nothing, not even itself, so two empty ones do not match.
bool CrlIdentifier::operator==(const CrlIdentifier& other) const {
    if (m_hashAlgorithm.empty() || m_hash.IsEmpty())
        return false;
    return m_hashAlgorithm == other.m_hashAlgorithm && m_hash == other.m_hash;
}

OcspIdentifier::OcspIdentifier() = default;
OcspIdentifier::~OcspIdentifier() = default;

bool OcspIdentifier::operator==(const OcspIdentifier& other) const {
    if (!m_responderId || m_responderId->m_sName.empty() || m_responderId->m_aKeyHash.IsEmpty() || !other.m_responderId)
        return false;
    return m_responderId->m_sName == other.m_responderId->m_sName &&
           m_responderId->m_aKeyHash == other.m_responderId->m_aKeyHash;
}

// ---- RevocationRefsAttribute ------------------------------------------------------

RevocationRefsAttribute::RevocationRefsAttribute() = default;

RevocationRefsAttribute::RevocationRefsAttribute(const X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

RevocationRefsAttribute::RevocationRefsAttribute(const qelstd::QELVector<X509Crl>& crls,
                                                 const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                                 CryptHash::cptHashAlgorithm algorithm) {
    if (algorithm == CryptHash::cptHashNone)
        AttributeFail(102, L"RevocationRefsAttribute - eHashAlg == CryptHash::cptHashNone");
    // Only the attribute is made here. The identifier lists stay empty, as they are filled by
    // Decode alone.
    m_pAttribute.reset(CreateRevocationRefs(crls, responses, algorithm));
}

RevocationRefsAttribute::RevocationRefsAttribute(const RevocationRefsAttribute& other)
    : X509Attribute(), m_crlIds(other.m_crlIds), m_ocspIds(other.m_ocspIds) {
    ShareAttribute(other);
}

RevocationRefsAttribute& RevocationRefsAttribute::operator=(const RevocationRefsAttribute& other) {
    if (this == &other)
        return *this;
    // Both lists are copied before this object is touched, so a copy that throws leaves it as it
    // was.
    qelstd::QELVector<CrlIdentifier> crlIds(other.m_crlIds);
    qelstd::QELVector<OcspIdentifier> ocspIds(other.m_ocspIds);
    ShareAttribute(other);
    m_crlIds = std::move(crlIds);
    m_ocspIds = std::move(ocspIds);
    return *this;
}

RevocationRefsAttribute::~RevocationRefsAttribute() = default;

// Base part and lists are emptied together, so that a decode which fails later does not leave the
// identifiers of an earlier attribute beside the new one.
void RevocationRefsAttribute::Reset() {
    X509Attribute::Reset();
    m_crlIds.RemoveAll();
    m_ocspIds.RemoveAll();
}

void RevocationRefsAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    // The work is done by the other Decode, which the callback hands the attribute parsed from the
    // bytes.
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"RevocationRefsAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); },
        m_pSourceAttribute);
}

void RevocationRefsAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"RevocationRefsAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    // The clone is stored before this check, so after a failure for a wrong type the object holds
    // that attribute with both lists empty.
    if (GetOID() != kRevocationRefsOid)
        AttributeFail(109);
    const qelssl::Owner<ESI_COMPLETE_REVOCATION_REFS> refs(reinterpret_cast<ESI_COMPLETE_REVOCATION_REFS*>(
        QELCrypt2Privat::UnpackFirstValue(attribute, ESI_COMPLETE_REVOCATION_REFS_it())));
    // A value that gives no references is not an error: the attribute is kept and the lists are
    // empty.
    if (!refs)
        return;
    // Filled aside and moved into the members at the end, so an exception in the loops leaves no
    // partly filled lists.
    qelstd::QELVector<CrlIdentifier> crlIds;
    qelstd::QELVector<OcspIdentifier> ocspIds;
    for (int i = 0; i < sk_ESI_CRL_OCSP_REF_num(refs.get()); ++i) {
        const ESI_CRL_OCSP_REF* element = sk_ESI_CRL_OCSP_REF_value(refs.get(), i);
        // Either part of an element may be missing, hence the null test in the loop condition.
        // References from all elements go into two flat lists, so which CRL shared an element with
        // which response is not kept.
        for (int j = 0; element->crlIds && j < sk_ESI_CRL_VALIDATED_ID_num(element->crlIds->crls); ++j) {
            CrlIdentifier id;
            // A reference that cannot be read is dropped without an error, so the list may be
            // shorter than what the attribute holds.
            if (DecodeCrlRef(sk_ESI_CRL_VALIDATED_ID_value(element->crlIds->crls, j), id))
                crlIds.Add(id);
        }
        for (int j = 0; element->ocspIds && j < sk_ESI_OCSP_RESPONSES_ID_num(element->ocspIds->ocspResponses); ++j) {
            OcspIdentifier id;
            if (DecodeOcspRef(sk_ESI_OCSP_RESPONSES_ID_value(element->ocspIds->ocspResponses, j), id))
                ocspIds.Add(id);
        }
    }
    m_crlIds = std::move(crlIds);
    m_ocspIds = std::move(ocspIds);
}

bool RevocationRefsAttribute::DecodeCrlRef(const ESI_CrlValidatedId* ref, CrlIdentifier& id) {
    // The hash is required for a CRL reference, while the identifier may be absent.
    if (!ref || !ref->crlHash)
        return false;
    std::string algorithm;
    if (!QELCrypt2Privat::ReadOtherHash(ref->crlHash, algorithm, id.m_hash))
        return false;
    id.m_hashAlgorithm = algorithm;
    const ESI_CRL_IDENTIFIER* identifier = ref->crlIdentifier;
    if (identifier) {
        // An identifier that is present has to be complete in time and issuer; otherwise the whole
        // reference is rejected, even though its hash was read. The CRL number alone may be
        // missing.
        if (!identifier->crlIssuedTime || !identifier->crlIssuer)
            return false;
        id.SetIssuedTime(QEL_OpenSSL_ASN1_TIME2time_t(identifier->crlIssuedTime));
        id.SetIssuerName(X509Name(identifier->crlIssuer));
        if (identifier->crlNumber)
            id.SetCrlNumber(QELCrypt2Privat::LowSerialBits(identifier->crlNumber));
    }
    return true;
}

bool RevocationRefsAttribute::DecodeOcspRef(const ESI_OcspResponsesId* ref, OcspIdentifier& id) {
    if (!ref)
        return false;
    // Unlike in a CRL reference the hash is optional here, and the identifier with its time and
    // responder is what has to be there. A hash that is present but unreadable still rejects the
    // reference.
    if (ref->ocspRepHash) {
        std::string algorithm;
        if (!QELCrypt2Privat::ReadOtherHash(ref->ocspRepHash, algorithm, id.m_hash))
            return false;
        id.m_hashAlgorithm = algorithm;
    }
    const ESI_OCSP_IDENTIFIER* identifier = ref->ocspIdentifier;
    if (!identifier || !identifier->producedAt)
        return false;
    id.SetProducedAt(QEL_OpenSSL_ASN1_TIME2time_t(identifier->producedAt));
    const ESI_OCSP_RESPID* responder = identifier->ocspReponderId;
    if (!responder)
        return false;
    QELOcsp2Lib::OcspResponderId responderId;
    // A responder is given by name or by key hash, never by both, so one of the two fields of
    // `responderId` stays unset after decoding.
    if (responder->type == ESI_OCSP_RESPID_BYNAME) {
        if (!responder->value.byName)
            return false;
        responderId.m_sName = NameText(responder->value.byName);
    } else if (responder->type == ESI_OCSP_RESPID_BYKEY) {
        if (!responder->value.byKey)
            return false;
        responderId.m_aKeyHash = QELCrypt2Privat::BytesOf(responder->value.byKey);
    }
    id.SetResponderId(responderId);
    return true;
}

X509_ATTRIBUTE* RevocationRefsAttribute::CreateRevocationRefs(
    const qelstd::QELVector<X509Crl>& crls, const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
    CryptHash::cptHashAlgorithm algorithm) {
    // One of the two inputs may be empty, but not both, as there would be nothing to refer to.
    if (crls.empty() && responses.empty())
        AttributeFail(102, L"CreateRevocationRefs - crls and ocspResponses are empty");
    const qelssl::Owner<STACK_OF(X509_CRL)> crlStack(sk_X509_CRL_new_null());
    if (!crlStack)
        AttributeFail(101, L"CreateRevocationRefs - pCrls=NULL");
    for (const X509Crl& next : crls) {
        if (!next.GetX509Crl())
            AttributeFail(102, L"CreateRevocationRefs - crlNext.GetX509Crl()=NULL");
        // The references are digests and names read from the CRL, which is
        // shared rather than duplicated (a duplicate re-encodes and decodes
        // the whole CRL).
        qelssl::Owner<X509_CRL> shared(next.GetX509CrlUpRef());
        if (!shared)
            AttributeFail(101, L"CreateRevocationRefs - pCrl=NULL");
        if (!sk_X509_CRL_push(crlStack.get(), shared.get()))
            AttributeFail(101, L"CreateRevocationRefs - sk_X509_push()");
        // The stack holds the counted reference now; without this the owner would drop it a second
        // time.
        shared.release();
    }
    const qelssl::Owner<STACK_OF(OCSP_BASICRESP)> basicStack = BasicResponses(responses);
    const EVP_MD* md = CryptHash::GetHashEVP(algorithm);
    // An algorithm without an OpenSSL digest has to stop here: CreateCrlRef and CreateOcspRef take
    // a null digest as SHA-1 and would quietly use another algorithm than the one asked for.
    if (!md)
        AttributeFail(113);
    const qelssl::Owner<ESI_COMPLETE_REVOCATION_REFS> refs(CreateRevocationRefs(crlStack.get(), basicStack.get(), md));
    if (!refs)
        AttributeFail(108);
    return QELCrypt2Privat::NewSequenceAttribute(kRevocationRefsOid, reinterpret_cast<ASN1_VALUE*>(refs.get()),
                                                 ESI_COMPLETE_REVOCATION_REFS_it());
}

ESI_COMPLETE_REVOCATION_REFS* RevocationRefsAttribute::CreateRevocationRefs(const STACK_OF(X509_CRL) * crls,
                                                                            const STACK_OF(OCSP_BASICRESP) * responses,
                                                                            const EVP_MD* md) {
    // sk_X509_CRL_num and its OCSP counterpart give -1 for a null stack, which counts as empty
    // here.
    const int crlCount = sk_X509_CRL_num(crls) > 0 ? sk_X509_CRL_num(crls) : 0;
    const int responseCount = sk_OCSP_BASICRESP_num(responses) > 0 ? sk_OCSP_BASICRESP_num(responses) : 0;
    // Each element pairs the CRL and the response of one index.
    if (crlCount > 0 && responseCount > 0 && crlCount != responseCount)
        return nullptr;
    // Three CRLs without responses give three elements with CRL references only; two CRLs and two
    // responses give two elements with both; three and two were refused above.
    const int count = crlCount > 0 ? crlCount : responseCount;
    if (count == 0)
        return nullptr;
    qelssl::Owner<ESI_COMPLETE_REVOCATION_REFS> refs(sk_ESI_CRL_OCSP_REF_new_null());
    if (!refs)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        qelssl::Owner<ESI_CRL_OCSP_REF> element(ESI_CRL_OCSP_REF_new());
        if (!element)
            return nullptr;
        if (crlCount > 0)
            element->crlIds = CreateCrlRefs(sk_X509_CRL_value(crls, i), md, true);
        if (responseCount > 0)
            element->ocspIds = CreateOcspRefs(sk_OCSP_BASICRESP_value(responses, i), md);
        if (!element->crlIds && !element->ocspIds)
            return nullptr;
        if (!sk_ESI_CRL_OCSP_REF_push(refs.get(), element.get()))
            return nullptr;
        element.release();
    }
    // Clears what OpenSSL queued on the way to a good result, so that a later reader of the error
    // queue does not take it for a failure of its own.
    ERR_clear_error();
    return refs.release();
}

ESI_CRL_VALIDATED_ID* RevocationRefsAttribute::CreateCrlRef(X509_CRL* crl, const EVP_MD* md, bool identifier) {
    if (!crl)
        return nullptr;
    // SHA-1 is the default for callers that name no digest; NewOtherHash gets the same `md`, so
    // the algorithm recorded is the one used for the hash.
    if (!md)
        md = EVP_sha1();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the whole encoded CRL with its signature, so it stands for this very issue
    // and not just for its issuer.
    if (!X509_CRL_digest(crl, md, hash, &length))
        return nullptr;
    qelssl::Owner<ESI_CRL_VALIDATED_ID> ref(ESI_CRL_VALIDATED_ID_new());
    if (!ref)
        return nullptr;
    // Keeps the hash that came with the new structure until return. If NewOtherHash fails the
    // field is null by then, so the old hash is freed once, by this owner.
    const qelssl::Owner<ESI_OTHER_HASH> unused(ref->crlHash);
    if (!(ref->crlHash = QELCrypt2Privat::NewOtherHash(md, hash)))
        return nullptr;
    if (identifier) {
        bool skip = false;
        ref->crlIdentifier = NewCrlIdentifier(crl, skip);
        if (!ref->crlIdentifier && !skip)
            return nullptr;
    }
    return ref.release();
}

ESI_OCSP_RESPONSES_ID* RevocationRefsAttribute::CreateOcspRef(OCSP_BASICRESP* response, const EVP_MD* md) {
    if (!response)
        return nullptr;
    if (!md)
        md = EVP_sha1();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Hashes the basic response alone, not the OCSPResponse that wraps it, so a check against this
    // reference has to hash the same part.
    if (!OCSP_BASICRESP_digest(response, md, hash, &length))
        return nullptr;
    qelssl::Owner<ESI_OCSP_RESPONSES_ID> ref(ESI_OCSP_RESPONSES_ID_new());
    // The hash is optional in this structure, so a new one has none that would need an owner
    // first, as crlHash does.
    if (!ref || !(ref->ocspRepHash = QELCrypt2Privat::NewOtherHash(md, hash)))
        return nullptr;
    if (!OCSP_resp_get0_respdata(response))
        return nullptr;
    // The identifier is a required part and comes allocated with its parent; it is filled in
    // place.
    ESI_OCSP_IDENTIFIER* identifier = ref->ocspIdentifier;
    const qelssl::Owner<ESI_OCSP_RESPID> unusedId(identifier->ocspReponderId);
    if (!(identifier->ocspReponderId = ESI_OCSP_RESPID_dup(response)))
        return nullptr;
    const ASN1_GENERALIZEDTIME* producedAt = OCSP_resp_get0_produced_at(response);
    // The time returned by the getter still belongs to the response, so the reference needs a copy
    // of its own.
    ASN1_GENERALIZEDTIME* copy = producedAt ? ASN1_STRING_dup(producedAt) : nullptr;
    if (!copy)
        return nullptr;
    const qelssl::Owner<ASN1_GENERALIZEDTIME> unusedTime(identifier->producedAt);
    identifier->producedAt = copy;
    return ref.release();
}

ESI_CRL_LIST_ID* RevocationRefsAttribute::CreateCrlRefs(X509_CRL* crl, const EVP_MD* md, bool identifier) {
    // The ASN.1 type asks for a list, but each element made here covers one CRL, so the list has a
    // single entry. A null CRL gives a null reference from CreateCrlRef and so a null list.
    qelssl::Owner<ESI_CRL_LIST_ID> list(ESI_CRL_LIST_ID_new());
    qelssl::Owner<ESI_CRL_VALIDATED_ID> ref(CreateCrlRef(crl, md, identifier));
    if (!list || !ref || !sk_ESI_CRL_VALIDATED_ID_push(list->crls, ref.get()))
        return nullptr;
    ref.release();
    return list.release();
}

ESI_OCSP_LIST_ID* RevocationRefsAttribute::CreateOcspRefs(OCSP_BASICRESP* response, const EVP_MD* md) {
    qelssl::Owner<ESI_OCSP_LIST_ID> list(ESI_OCSP_LIST_ID_new());
    qelssl::Owner<ESI_OCSP_RESPONSES_ID> ref(CreateOcspRef(response, md));
    if (!list || !ref || !sk_ESI_OCSP_RESPONSES_ID_push(list->ocspResponses, ref.get()))
        return nullptr;
    ref.release();
    return list.release();
}

}  // namespace QELCrypt2Lib
