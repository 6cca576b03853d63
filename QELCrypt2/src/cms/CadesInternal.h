#pragma once
// What the CAdES sources share: the encoding that keeps each signer's
// unsigned attributes in their held order and a decoded signer's signed
// attributes as stored, the pieces of one signer in that encoding, and the
// signer views a container level makes from those of the level below.
#include <openssl/cms.h>
#include <openssl/types.h>

#include <memory>
#include <utility>
#include <vector>

#include "QELCrypt2/CertificateRefsAttribute.h"
#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/RevocationRefsAttribute.h"
#include "QELCrypt2/ValuesAttributes.h"
#include "cms/CmsInternal.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {

// `der` (OpenSSL's encoding of `cms`, which sorts every SET OF) with each
// signer's unsignedAttrs written in the order `cms` holds them and the
// signedAttrs of the signers in `stored` put back as stored while they
// hold the same attributes. Empty when `der` is no SignedData of the
// expected shape.
qelstd::QELArray<unsigned char> RewriteCadesSigners(qelstd::QELArray<unsigned char> der, CMS_ContentInfo* cms,
                                                    const StoredSignedAttributes& stored);

// The encoding of `cms` as above without stored signed attributes; empty
// when OpenSSL cannot encode it.
qelstd::QELArray<unsigned char> EncodeCades(CMS_ContentInfo* cms);

// The signedAttrs field of `signer` ([0] IMPLICIT SET OF Attribute) as the
// encoding above writes it: the stored one of `stored` while it holds the
// same attributes, else OpenSSL's (DER order). Empty when the signer has
// no signed attributes or they do not encode.
qelstd::QELArray<unsigned char> SignedAttributesField(CMS_SignerInfo* signer, const StoredSignedAttributes& stored);

// The SignerInfo TLV of `signer` inside an encoding of `cms` (matched by
// its signature value); false when it is not there.
bool FindSignerElement(const DerWalker& der, const SignedDataLayout& layout, CMS_ContentInfo* cms,
                       const CMS_SignerInfo* signer, DerElement& out);

// Whether a signer's references and values hold entries, as the level
// detection reads them: an attribute kept as stored holds none.
inline bool HoldsCertificateIds(const QELCrypt2Lib::CertificateRefsAttribute& refs) {
    return !refs.IsMalformed() && !refs.GetCertificateIdentifiers().IsEmpty();
}
inline bool HoldsRevocationIds(const QELCrypt2Lib::RevocationRefsAttribute& refs) {
    return !refs.IsMalformed() && (!refs.GetCrlIdentifiers().IsEmpty() || !refs.GetOcspIdentifiers().IsEmpty());
}
inline bool HoldsCertificateValues(const QELCrypt2Lib::CertificateValuesAttribute& values) {
    return !values.IsMalformed() && !values.GetCertificates().IsEmpty();
}
inline bool HoldsRevocationValues(const QELCrypt2Lib::RevocationValuesAttribute& values) {
    return !values.IsMalformed() && (!values.GetCrls().IsEmpty() || !values.GetOcspResponses().IsEmpty());
}

// A container level's signer views (a new list, owned by the caller), made
// by `Container::CreateSignerInfos` as read anew unless `below`, the list
// the level below has just made, views the same signers of `owner` in
// order: then each view starts from the view below of its signer, which it
// copies with what that decoded, and reads only its own part (`View` has the
// constructor (owner, view below)).
template <class View, class Container, class Below>
qelstd::QELVector<View>* ViewsFromBelow(const Container* owner, CMS_ContentInfo* cms,
                                        const stack_st_CMS_SignerInfo* signers, const qelstd::QELVector<Below>* below) {
    const int count = sk_CMS_SignerInfo_num(signers);
    bool same = below && count >= 0 && below->GetSize() == static_cast<size_t>(count);
    for (int i = 0; same && i < count; ++i) {
        const Below& view = (*below)[static_cast<size_t>(i)];
        same = view.GetSigner() == sk_CMS_SignerInfo_value(signers, i) && view.GetParent() == owner;
    }
    if (!same) {
        const qelssl::Owner<STACK_OF(X509)> certificates(CMS_get1_certs(cms));
        return Container::CreateSignerInfos(owner, signers, certificates.get());
    }
    auto list = std::make_unique<qelstd::QELVector<View>>();
    list->Reserve(static_cast<size_t>(count));
    for (const Below& view : *below)
        list->GetVector().emplace_back(owner, view);
    return list.release();
}

}  // namespace QELCrypt2Privat
