#pragma once
/* Items for fields that hold outside values the layer passes on as they
 * were read: an ANY value, and an AlgorithmIdentifier (whose parameters are
 * an ANY).
 *
 * OpenSSL's ANY decoder takes encodings that its encoder writes back
 * otherwise. A constructed element of universal tag 0 (20 00) comes back as
 * 00 00, which reads as end-of-contents inside a SEQUENCE, so the layer's
 * own output would no longer decode; BER forms (constructed strings,
 * long-form lengths, bit strings with set unused bits) come back changed, so
 * a hash or signature over the re-encoding would not match the original.
 * These items decode with OpenSSL's own item and then refuse every element
 * of universal tag 0 (reserved for end-of-contents, X.690 8.1.5) and every
 * value whose DER is not the very bytes read. The C types of the fields stay
 * ASN1_TYPE* and X509_ALGOR*; nothing here is exported. */
#include <openssl/asn1t.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ANY: an ASN1_TYPE* field. */
DECLARE_ASN1_ITEM(QELINT_EXACT_ANY)
/* AlgorithmIdentifier: an X509_ALGOR* field. */
DECLARE_ASN1_ITEM(QELINT_EXACT_X509_ALGOR)

#ifdef __cplusplus
}
#endif
