#pragma once
/* A small DER walker for the places where the library must keep the bytes of
 * structures that OpenSSL 3.0 keeps private (CMS certificate sets): reading
 * one TLV with a definite length, and building new TLVs around kept bytes. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned int tag;             /* first identifier octet (tag numbers up to 30) */
    const unsigned char* content; /* the content octets */
    size_t length;                /* content length */
    size_t total;                 /* header and content */
} QELINT_DER_TLV;

/* Reads the TLV at data[0..available): 1, or 0 for a high tag number, an
 * indefinite or oversized length, or a TLV that does not fit. */
int QELint_Der_Read(const unsigned char* data, size_t available, QELINT_DER_TLV* tlv);

/* A growable byte buffer (aborts when memory is out). */
typedef struct {
    unsigned char* data;
    size_t length;
    size_t capacity;
} QELINT_DER_BUF;

void QELint_DerBuf_Append(QELINT_DER_BUF* buf, const unsigned char* data, size_t length);
/* Appends tag, DER length and the content. */
void QELint_DerBuf_AppendTlv(QELINT_DER_BUF* buf, unsigned int tag, const unsigned char* content, size_t length);
void QELint_DerBuf_Free(QELINT_DER_BUF* buf);

#ifdef __cplusplus
}
#endif
