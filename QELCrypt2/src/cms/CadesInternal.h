#pragma once
// What the CAdES sources share: the encoding that keeps each signer's
// unsigned attributes in their held order and a decoded signer's signed
// attributes as stored, and the pieces of one signer in that encoding.
#include <openssl/types.h>

#include <utility>
#include <vector>

#include "QELCrypt2/CertificateRefsAttribute.h"
#include "QELCrypt2/DerWalker.h"
#include "QELCrypt2/RevocationRefsAttribute.h"
#include "QELCrypt2/ValuesAttributes.h"
#include "cms/CmsInternal.h"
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

}  // namespace QELCrypt2Privat
