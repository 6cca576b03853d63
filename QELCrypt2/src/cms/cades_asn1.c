/* The ASN.1 items of the parts of a CAdES SignedData (see cades_asn1.h).
 * The ContentInfo functions live in CadesEncoding.cpp: they encode through
 * OpenSSL's CMS and the DER walker. */
#include "QELCrypt2/cades_asn1.h"

#include <openssl/asn1t.h>

/* The order of fields in a sequence is their order in the encoding. An implicit tag replaces the
   type's own: subjectKeyIdentifier starts with 80 where a plain OCTET STRING has 04. The explicit
   tag of eContent wraps the string, giving A0, a length, then 04; an absent eContent is a null
   pointer. Items marked SET_OF are sorted when encoded, while CADES_UnsignedAttributes is a
   SEQUENCE_OF and keeps the order of its stack. Its implicit tag 1 makes the first byte A1 either
   way, so only the order of elements differs. */
ASN1_SEQUENCE(CADES_IssuerAndSerialNumber) = {
    ASN1_SIMPLE(CADES_IssuerAndSerialNumber, issuer, X509_NAME),
    ASN1_SIMPLE(CADES_IssuerAndSerialNumber, serialNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(CADES_IssuerAndSerialNumber)

ASN1_CHOICE(CADES_SignerIdentifier) = {
    ASN1_SIMPLE(CADES_SignerIdentifier, d.issuerAndSerialNumber, CADES_IssuerAndSerialNumber),
    ASN1_IMP(CADES_SignerIdentifier, d.subjectKeyIdentifier, ASN1_OCTET_STRING, 0),
} ASN1_CHOICE_END(CADES_SignerIdentifier)

ASN1_SEQUENCE(CADES_EncapsulatedContentInfo) = {
    ASN1_SIMPLE(CADES_EncapsulatedContentInfo, eContentType, ASN1_OBJECT),
    ASN1_EXP_OPT(CADES_EncapsulatedContentInfo, eContent, ASN1_OCTET_STRING, 0),
} ASN1_SEQUENCE_END(CADES_EncapsulatedContentInfo)

ASN1_CHOICE(CADES_RevocationInfoChoice) = {
    ASN1_SIMPLE(CADES_RevocationInfoChoice, d.crl, X509_CRL),
    ASN1_IMP(CADES_RevocationInfoChoice, d.other, QEL_CMS_OtherRevocationInfoFormat, 1),
} ASN1_CHOICE_END(CADES_RevocationInfoChoice)

ASN1_ITEM_TEMPLATE(CADES_SignedAttributes) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF | ASN1_TFLG_IMPTAG |
                                                                       ASN1_TFLG_CONTEXT,
                                                                   0, signedAttrs, X509_ATTRIBUTE)
    ASN1_ITEM_TEMPLATE_END(CADES_SignedAttributes)

ASN1_ITEM_TEMPLATE(CADES_UnsignedAttributes) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF | ASN1_TFLG_IMPTAG |
                                                                         ASN1_TFLG_CONTEXT,
                                                                     1, unsignedAttrs, X509_ATTRIBUTE)
    ASN1_ITEM_TEMPLATE_END(CADES_UnsignedAttributes)

ASN1_ITEM_TEMPLATE(CADES_Certificates) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_CONTEXT,
                                                               0, certificates, QEL_CMS_CertificateChoices)
    ASN1_ITEM_TEMPLATE_END(CADES_Certificates)

ASN1_ITEM_TEMPLATE(CADES_Crls) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_CONTEXT, 1, crls,
                                                       CADES_RevocationInfoChoice) ASN1_ITEM_TEMPLATE_END(CADES_Crls)

const ASN1_ITEM* CMS_EncapsulatedContentInfo_it(void) {
    /* Publishes the CADES_ template under the CMS_ name, to go with the d2i and i2d pair of that
       name at the end. */
    return ASN1_ITEM_rptr(CADES_EncapsulatedContentInfo);
}

/* The item is a parameter of its own because it cannot always be derived from the type or the
   name: stacks have no item named after them. The functions keep OpenSSL's conventions: d2i
   returns null on failure and moves `*in` past what it read, and i2d with a null `out` only
   returns the length. */
#define CADES_D2I(type, name, item)                                    \
    type* d2i_##name(type** a, const unsigned char** in, long len) {   \
        return (type*)ASN1_item_d2i((ASN1_VALUE**)a, in, len, (item)); \
    }                                                                  \
    int i2d_##name(const type* a, unsigned char** out) {               \
        return ASN1_item_i2d((const ASN1_VALUE*)a, out, (item));       \
    }

/* The stacks are read and written with their context tag, so CADES_Certificates expects A0 and
   CADES_Crls A1; a list starting with the plain SET tag 31 is refused. */
CADES_D2I(STACK_OF(X509_ATTRIBUTE), CADES_SignedAttributes, ASN1_ITEM_rptr(CADES_SignedAttributes))
CADES_D2I(STACK_OF(X509_ATTRIBUTE), CADES_UnsignedAttributes, ASN1_ITEM_rptr(CADES_UnsignedAttributes))
CADES_D2I(CADES_SignerIdentifier, CADES_SignerIdentifier, ASN1_ITEM_rptr(CADES_SignerIdentifier))
CADES_D2I(STACK_OF(QEL_CMS_CertificateChoices), CADES_Certificates, ASN1_ITEM_rptr(CADES_Certificates))
CADES_D2I(STACK_OF(CADES_RevocationInfoChoice), CADES_Crls, ASN1_ITEM_rptr(CADES_Crls))
CADES_D2I(CADES_EncapsulatedContentInfo, CMS_EncapsulatedContentInfo, ASN1_ITEM_rptr(CADES_EncapsulatedContentInfo))
