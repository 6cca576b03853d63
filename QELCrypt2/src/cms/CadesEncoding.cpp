// The signers' encoding over OpenSSL's CMS: OpenSSL writes every SET OF in
// DER order, so after i2d_CMS_ContentInfo the signedAttrs a decoded signer
// carried are put back byte for byte (a peer that did not sort them signed
// them in its own order, RFC 5652, section 5.4), and for CAdES each
// signer's unsignedAttrs are written again in the order the signer holds
// them (stored order, new ones last: an archive time stamp v2 hashes them
// so). Also the reading of the stored signedAttrs out of the decoded bytes
// and the exported ContentInfo functions of cades_asn1.h.
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "QELCrypt2/cades_asn1.h"
#include "cms/CadesInternal.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Privat {

using Bytes = qelstd::QELArray<unsigned char>;

namespace {

const unsigned int kSignedAttrsTag = 0xA0;
const unsigned int kExplicitContentTag = 0xA0;
const unsigned int kUnsignedAttrsTag = 0xA1;
const unsigned int kOctetStringTag = 0x04;

Bytes OctetsOf(const ASN1_OCTET_STRING* value) {
    if (!value || ASN1_STRING_length(value) < 1)
        return {};
    return Bytes(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
}

Bytes AttributeDer(const X509_ATTRIBUTE* attribute) {
    unsigned char* out = nullptr;
    const int length = attribute ? i2d_X509_ATTRIBUTE(attribute, &out) : -1;
    const qelssl::OpensslBytes owned(out);
    return length > 0 ? Bytes(out, static_cast<size_t>(length)) : Bytes();
}

// [1] IMPLICIT SEQUENCE OF Attribute in the signer's order; empty when the
// signer has none or one does not encode.
bool UnsignedField(CMS_SignerInfo* signer, std::vector<unsigned char>& out) {
    std::vector<unsigned char> content;
    const int count = CMS_unsigned_get_attr_count(signer);
    for (int i = 0; i < count; ++i) {
        const Bytes der = AttributeDer(CMS_unsigned_get_attr(signer, i));
        if (der.IsEmpty())
            return false;
        content.insert(content.end(), der.begin(), der.end());
    }
    out.clear();
    if (count > 0)
        DerWalker::AppendTlv(out, kUnsignedAttrsTag, content.data(), content.size());
    return true;
}

// The attributes of a signedAttrs TLV as OpenSSL writes each one, sorted:
// two fields hold the same attributes when these are equal.
bool CanonicalAttributes(const DerWalker& der, const DerElement& field, std::vector<Bytes>& out) {
    std::vector<DerElement> children;
    if (!der.Children(field, children))
        return false;
    out.clear();
    for (const DerElement& child : children) {
        const unsigned char* p = der.Data() + child.offset;
        const qelssl::Owner<X509_ATTRIBUTE> attribute(
            d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(child.Total())));
        const Bytes canonical = AttributeDer(attribute.get());
        if (canonical.IsEmpty())
            return false;
        out.push_back(canonical);
    }
    std::sort(out.begin(), out.end(), [](const Bytes& a, const Bytes& b) { return a.GetVector() < b.GetVector(); });
    return true;
}

// The stored signedAttrs of `signer` when they hold what `current` (the
// field OpenSSL wrote) holds; null otherwise.
const Bytes* StoredIfSame(const DerWalker& der, const DerElement& current, const CMS_SignerInfo* signer,
                          const StoredSignedAttributes& stored) {
    for (const auto& entry : stored) {
        if (entry.first != signer)
            continue;
        const DerWalker storedDer(entry.second.GetData(), entry.second.GetSize());
        DerElement storedField;
        std::vector<Bytes> a, b;
        if (storedDer.Root(storedField) && CanonicalAttributes(der, current, a) &&
            CanonicalAttributes(storedDer, storedField, b) && a == b)
            return &entry.second;
        return nullptr;
    }
    return nullptr;
}

// The signature OCTET STRING's content of a SignerInfo TLV (the only
// universal OCTET STRING among its fields).
bool SignatureOf(const DerWalker& der, const DerElement& signerElement, Bytes& out) {
    DerElement signature;
    if (!der.FindChild(signerElement, kOctetStringTag, signature))
        return false;
    out = der.Content(signature);
    return true;
}

// The message's signers matched to the SignerInfo TLVs in encoding order.
std::vector<CMS_SignerInfo*> MatchSigners(const DerWalker& der, const SignedDataLayout& layout, CMS_ContentInfo* cms) {
    std::vector<CMS_SignerInfo*> matched(layout.signers.size(), nullptr);
    STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms) : nullptr;
    const int count = signers ? sk_CMS_SignerInfo_num(signers) : 0;
    std::vector<bool> used(static_cast<size_t>(count), false);
    for (size_t i = 0; i < layout.signers.size(); ++i) {
        Bytes signature;
        if (!SignatureOf(der, layout.signers[i], signature))
            continue;
        for (int s = 0; s < count; ++s) {
            CMS_SignerInfo* candidate = sk_CMS_SignerInfo_value(signers, s);
            if (!used[static_cast<size_t>(s)] && OctetsOf(CMS_SignerInfo_get0_signature(candidate)) == signature) {
                used[static_cast<size_t>(s)] = true;
                matched[i] = candidate;
                break;
            }
        }
    }
    return matched;
}

// The SignerInfo TLV with its signed attributes as stored (when they still
// apply) and, with `unsignedAsHeld`, its unsigned attributes in the
// signer's order (else as OpenSSL wrote them).
bool RewriteSigner(const DerWalker& der, const DerElement& element, CMS_SignerInfo* signer,
                   const StoredSignedAttributes& stored, bool unsignedAsHeld, std::vector<unsigned char>& out) {
    std::vector<DerElement> fields;
    std::vector<unsigned char> unsignedField;
    if (!der.Children(element, fields) || (unsignedAsHeld && !UnsignedField(signer, unsignedField)))
        return false;
    std::vector<unsigned char> content;
    bool unsignedWritten = false;
    for (const DerElement& field : fields) {
        const unsigned char* begin = der.Data() + field.offset;
        const unsigned char* end = begin + field.Total();
        if (field.tag == kSignedAttrsTag) {
            if (const Bytes* original = StoredIfSame(der, field, signer, stored)) {
                begin = original->GetData();
                end = begin + original->GetSize();
            }
        } else if (field.tag == kUnsignedAttrsTag && unsignedAsHeld) {
            begin = unsignedField.data();
            end = begin + unsignedField.size();
            unsignedWritten = true;
        }
        content.insert(content.end(), begin, end);
    }
    if (unsignedAsHeld && !unsignedWritten)
        content.insert(content.end(), unsignedField.begin(), unsignedField.end());
    out.clear();
    DerWalker::AppendTlv(out, 0x30, content.data(), content.size());
    return true;
}

}  // namespace

bool FindSignerElement(const DerWalker& der, const SignedDataLayout& layout, CMS_ContentInfo* cms,
                       const CMS_SignerInfo* signer, DerElement& out) {
    const std::vector<CMS_SignerInfo*> matched = MatchSigners(der, layout, cms);
    for (size_t i = 0; i < matched.size(); ++i) {
        if (matched[i] && matched[i] == signer) {
            out = layout.signers[i];
            return true;
        }
    }
    return false;
}

Bytes SignedAttributesField(CMS_SignerInfo* signer, const StoredSignedAttributes& stored) {
    qelssl::UnownedAttributeList view(sk_X509_ATTRIBUTE_new_null());
    const int count = signer ? CMS_signed_get_attr_count(signer) : -1;
    for (int i = 0; view && i < count; ++i)
        if (!sk_X509_ATTRIBUTE_push(view.get(), CMS_signed_get_attr(signer, i)))
            return {};
    unsigned char* out = nullptr;
    const int length = view && count > 0 ? i2d_CADES_SignedAttributes(view.get(), &out) : -1;
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        return {};
    const DerWalker der(out, static_cast<size_t>(length));
    DerElement field;
    const Bytes* original = der.Root(field) ? StoredIfSame(der, field, signer, stored) : nullptr;
    return original ? *original : Bytes(out, static_cast<size_t>(length));
}

namespace {

Bytes RewriteSigners(Bytes der, CMS_ContentInfo* cms, const StoredSignedAttributes& stored, bool unsignedAsHeld) {
    const DerWalker walker(der.GetData(), der.GetSize());
    SignedDataLayout layout;
    if (!ReadSignedDataLayout(walker, layout))
        return {};
    const std::vector<CMS_SignerInfo*> matched = MatchSigners(walker, layout, cms);
    std::vector<unsigned char> signerSet;
    bool changed = false;
    for (size_t i = 0; i < layout.signers.size(); ++i) {
        const DerElement& element = layout.signers[i];
        std::vector<unsigned char> rewritten;
        if (!matched[i] || !RewriteSigner(walker, element, matched[i], stored, unsignedAsHeld, rewritten))
            return {};
        if (rewritten.size() != element.Total() ||
            std::memcmp(rewritten.data(), walker.Data() + element.offset, rewritten.size()) != 0)
            changed = true;
        signerSet.insert(signerSet.end(), rewritten.begin(), rewritten.end());
    }
    if (!changed)
        return der;  // moved out: a large content is not copied
    std::vector<unsigned char> out;
    const std::vector<DerElement> enclosing{layout.contentInfo, layout.explicitContent, layout.signedData,
                                            layout.signerInfos};
    if (!walker.Splice(enclosing, layout.signerInfos.ContentOffset(), layout.signerInfos.End(), signerSet.data(),
                       signerSet.size(), out))
        return {};
    return Bytes(std::move(out));
}

}  // namespace

Bytes RewriteCadesSigners(Bytes der, CMS_ContentInfo* cms, const StoredSignedAttributes& stored) {
    return RewriteSigners(std::move(der), cms, stored, true);
}

Bytes KeepStoredSignedAttributes(Bytes der, CMS_ContentInfo* cms, const StoredSignedAttributes& stored) {
    return RewriteSigners(std::move(der), cms, stored, false);
}

Bytes EncodeCades(CMS_ContentInfo* cms) {
    unsigned char* out = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &out) : -1;
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        return {};
    return RewriteCadesSigners(Bytes(out, static_cast<size_t>(length)), cms, {});
}

// ---- the stored signed attributes ------------------------------------------------------

namespace {

// One TLV of a BER encoding (X.690, 8.1): offsets count from the start of
// the bytes; `end` is past the end-of-contents octets of an indefinite
// length.
struct BerElement {
    unsigned int identifier = 0;  // the first identifier octet
    size_t offset = 0;
    size_t content = 0;
    size_t end = 0;
    bool indefinite = false;
};

bool IsEndOfContents(const unsigned char* data, size_t at, size_t limit) {
    return limit - at >= 2 && data[at] == 0 && data[at + 1] == 0;
}

// The header at `at` as OpenSSL read it when it decoded the message
// (ASN1_get_object); `length` is 0 for an indefinite length.
bool ReadBerHeader(const unsigned char* data, size_t at, size_t limit, BerElement& out, size_t& length) {
    if (at >= limit)
        return false;
    const unsigned char* p = data + at;
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    const long available = static_cast<long>(std::min<size_t>(limit - at, LONG_MAX));
    const int flags = ASN1_get_object(&p, &contentLength, &tag, &tagClass, available);
    if (flags & 0x80)
        return false;
    out.identifier = data[at];
    out.offset = at;
    out.content = static_cast<size_t>(p - data);
    out.indefinite = (flags & 0x01) != 0;
    length = out.indefinite ? 0 : static_cast<size_t>(contentLength);
    return out.content <= limit && length <= limit - out.content;
}

// The TLV at `at`, ending at or before `limit`. The end of an indefinite
// length is found by counting the indefinite lengths opened inside it to
// their end-of-contents octets, without recursion: attribute values may
// nest as deep as their writer likes.
bool ReadBer(const unsigned char* data, size_t at, size_t limit, BerElement& out) {
    size_t length = 0;
    if (!ReadBerHeader(data, at, limit, out, length))
        return false;
    if (!out.indefinite) {
        out.end = out.content + length;
        return true;
    }
    size_t open = 1;
    size_t position = out.content;
    while (open > 0) {
        if (IsEndOfContents(data, position, limit)) {
            position += 2;
            --open;
            continue;
        }
        BerElement inner;
        size_t innerLength = 0;
        if (!ReadBerHeader(data, position, limit, inner, innerLength))
            return false;
        if (inner.indefinite)
            ++open;
        position = inner.content + innerLength;
    }
    out.end = position;
    return true;
}

// The TLVs inside a constructed element, in order.
bool BerChildren(const unsigned char* data, const BerElement& parent, std::vector<BerElement>& out) {
    out.clear();
    if (!(parent.identifier & 0x20))
        return false;
    const size_t limit = parent.indefinite ? parent.end - 2 : parent.end;
    for (size_t at = parent.content; at < limit;) {
        BerElement child;
        if (!ReadBer(data, at, limit, child))
            return false;
        out.push_back(child);
        at = child.end;
    }
    return true;
}

// The only child of `parent`, which must have the identifier octet.
bool OnlyChild(const unsigned char* data, const BerElement& parent, unsigned int identifier, BerElement& out) {
    std::vector<BerElement> children;
    if (!BerChildren(data, parent, children) || children.size() != 1 || children[0].identifier != identifier)
        return false;
    out = children[0];
    return true;
}

// ContentInfo { contentType, [0] EXPLICIT SignedData } down to the
// SignerInfo elements of the SignedData's last field, signerInfos (RFC
// 5652, 5.1).
bool BerSigners(const unsigned char* data, size_t size, std::vector<BerElement>& signers) {
    BerElement contentInfo;
    std::vector<BerElement> top;
    BerElement signedData;
    std::vector<BerElement> fields;
    return ReadBer(data, 0, size, contentInfo) && contentInfo.identifier == 0x30 &&
           BerChildren(data, contentInfo, top) && top.size() == 2 && top[1].identifier == kExplicitContentTag &&
           OnlyChild(data, top[1], 0x30, signedData) && BerChildren(data, signedData, fields) && !fields.empty() &&
           fields.back().identifier == 0x31 && BerChildren(data, fields.back(), signers);
}

// The signedAttrs field of a SignerInfo element (RFC 5652, 5.3: version,
// sid, digestAlgorithm, [0] signedAttrs, ...) with a definite length
// around its attributes; empty when it has none.
bool BerSignedAttributesField(const unsigned char* data, const BerElement& signer, Bytes& out) {
    std::vector<BerElement> fields;
    if (signer.identifier != 0x30 || !BerChildren(data, signer, fields))
        return false;
    out = Bytes();
    if (fields.size() < 4 || fields[3].identifier != kSignedAttrsTag)
        return true;
    const BerElement& field = fields[3];
    if (!field.indefinite) {
        out = Bytes(data + field.offset, field.end - field.offset);
        return true;
    }
    std::vector<unsigned char> definite;
    DerWalker::AppendTlv(definite, kSignedAttrsTag, data + field.content, field.end - 2 - field.content);
    out = Bytes(definite.data(), definite.size());
    return true;
}

}  // namespace

StoredSignedAttributes ReadStoredSignedAttributes(const unsigned char* data, size_t size, CMS_ContentInfo* cms) {
    StoredSignedAttributes stored;
    if (!data || !cms)
        return stored;
    // The header reader queues its refusals; they are no failure here.
    ERR_set_mark();
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    std::vector<BerElement> elements;
    std::vector<Bytes> fields;
    bool read = signers && BerSigners(data, size, elements) &&
                elements.size() == static_cast<size_t>(sk_CMS_SignerInfo_num(signers));
    for (size_t i = 0; read && i < elements.size(); ++i) {
        fields.emplace_back();
        read = BerSignedAttributesField(data, elements[i], fields.back());
    }
    ERR_pop_to_mark();
    if (!read)
        return stored;
    for (size_t i = 0; i < fields.size(); ++i)
        if (!fields[i].IsEmpty())
            stored.emplace_back(sk_CMS_SignerInfo_value(signers, static_cast<int>(i)), fields[i]);
    return stored;
}

}  // namespace QELCrypt2Privat

// ---- the exported ContentInfo functions ---------------------------------------------------

extern "C" {

CMS_ContentInfo* CADES_ContentInfo_new(void) {
    return CMS_ContentInfo_new();
}

void CADES_ContentInfo_free(CMS_ContentInfo* a) {
    CMS_ContentInfo_free(a);
}

CMS_ContentInfo* d2i_CADES_ContentInfo(CMS_ContentInfo** a, const unsigned char** in, long len) {
    return d2i_CMS_ContentInfo(a, in, len);
}

int i2d_CADES_ContentInfo(const CMS_ContentInfo* a, unsigned char** out) {
    const qelstd::QELArray<unsigned char> der = QELCrypt2Privat::EncodeCades(const_cast<CMS_ContentInfo*>(a));
    if (der.IsEmpty() || der.GetSize() > 0x7FFFFFFF)
        return -1;
    const int length = static_cast<int>(der.GetSize());
    if (!out)
        return length;
    if (!*out) {
        *out = static_cast<unsigned char*>(OPENSSL_malloc(der.GetSize()));
        if (!*out)
            return -1;
        std::memcpy(*out, der.GetData(), der.GetSize());
        return length;
    }
    std::memcpy(*out, der.GetData(), der.GetSize());
    *out += length;
    return length;
}

int i2d_CADES_ContentInfo_NDEF(const CMS_ContentInfo* a, unsigned char** out) {
    return i2d_CADES_ContentInfo(a, out);
}

}  // extern "C"
