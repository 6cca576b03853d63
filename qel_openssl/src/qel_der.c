/* DER walker of the layer; see qel_der.h. */
#include "qel_openssl/qel_der.h"

#include <string.h>

#include "internal/internal.h"

/* Decodes one DER element at a time and builds DER output in a growable buffer. The reader checks
   every length against the bytes available before it fills the TLV, whose content points into the
   input and is not copied. It refuses multi-byte tags and the indefinite length form. The writer
   puts the header together on the stack, then appends header and content through the same growing
   append. */
int QELint_Der_Read(const unsigned char* data, size_t available, QELINT_DER_TLV* tlv) {
    if (data == NULL || available < 2)
        return 0;
    if ((data[0] & 0x1F) == 0x1F)
        return 0;
    size_t header = 2;
    size_t length = data[1];
    if (length & 0x80) {
        size_t octets = length & 0x7F;
        if (octets == 0 || octets > sizeof(size_t) - 1 || available < 2 + octets)
            return 0;
        length = 0;
        for (size_t i = 0; i < octets; i++)
            length = (length << 8) | data[2 + i];
        header += octets;
    }
    if (length > available - header)
        return 0;
    tlv->tag = data[0];
    tlv->content = data + header;
    tlv->length = length;
    tlv->total = header + length;
    return 1;
}

void QELint_DerBuf_Append(QELINT_DER_BUF* buf, const unsigned char* data, size_t length) {
    if (length == 0)
        return;
    /* Doubles from 256 until the data fits: with 250 bytes held, adding 300 gives 1024. The old
       block is freed before the new data is copied, so data must not point into buf. */
    if (buf->length + length > buf->capacity) {
        size_t capacity = buf->capacity ? buf->capacity : 256;
        while (capacity < buf->length + length)
            capacity *= 2;
        unsigned char* grown = QELint_Malloc(capacity);
        if (buf->length)
            memcpy(grown, buf->data, buf->length);
        free(buf->data);
        buf->data = grown;
        buf->capacity = capacity;
    }
    memcpy(buf->data + buf->length, data, length);
    buf->length += length;
}

void QELint_DerBuf_AppendTlv(QELINT_DER_BUF* buf, unsigned int tag, const unsigned char* content, size_t length) {
    unsigned char header[2 + sizeof(size_t)];
    size_t n = 0;
    header[n++] = (unsigned char)tag;
    if (length < 0x80) {
        header[n++] = (unsigned char)length;
    } else {
        /* Long form: a length of 300 (0x12C) needs two octets and is written as 82 01 2C. */
        size_t octets = 0;
        for (size_t v = length; v; v >>= 8)
            octets++;
        header[n++] = (unsigned char)(0x80 | octets);
        for (size_t i = octets; i-- > 0;)
            header[n++] = (unsigned char)(length >> (8 * i));
    }
    QELint_DerBuf_Append(buf, header, n);
    QELint_DerBuf_Append(buf, content, length);
}

void QELint_DerBuf_Free(QELINT_DER_BUF* buf) {
    free(buf->data);
    buf->data = NULL;
    buf->length = buf->capacity = 0;
}
