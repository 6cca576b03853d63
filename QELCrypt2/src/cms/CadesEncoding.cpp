// The CAdES encoding over OpenSSL's CMS: OpenSSL writes every SET OF in DER
// order, so after i2d_CMS_ContentInfo each signer's unsignedAttrs are
// written again in the order the signer holds them (stored order, new ones
// last: an archive time stamp v2 hashes them so), and the signedAttrs a
// decoded signer carried are put back byte for byte (a peer that did not
// sort them signed them in its own order, RFC 5652, section 5.4). Also the
// exported ContentInfo functions of cades_asn1.h.
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "QELCrypt2/cades_asn1.h"
#include "cms/CadesInternal.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Privat {

using Bytes = qelstd::QELArray<unsigned char>;

namespace {

const unsigned int kSignedAttrsTag = 0xA0;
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
// apply) and its unsigned attributes in the signer's order.
bool RewriteSigner(const DerWalker& der, const DerElement& element, CMS_SignerInfo* signer,
                   const StoredSignedAttributes& stored, std::vector<unsigned char>& out) {
    std::vector<DerElement> fields;
    std::vector<unsigned char> unsignedField;
    if (!der.Children(element, fields) || !UnsignedField(signer, unsignedField))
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
        } else if (field.tag == kUnsignedAttrsTag) {
            begin = unsignedField.data();
            end = begin + unsignedField.size();
            unsignedWritten = true;
        }
        content.insert(content.end(), begin, end);
    }
    if (!unsignedWritten)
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

Bytes RewriteCadesSigners(Bytes der, CMS_ContentInfo* cms, const StoredSignedAttributes& stored) {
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
        if (!matched[i] || !RewriteSigner(walker, element, matched[i], stored, rewritten))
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

Bytes EncodeCades(CMS_ContentInfo* cms) {
    unsigned char* out = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &out) : -1;
    const qelssl::OpensslBytes owned(out);
    if (length <= 0)
        return {};
    return RewriteCadesSigners(Bytes(out, static_cast<size_t>(length)), cms, {});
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
