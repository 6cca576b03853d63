/* The smart-card information request attributes (formats 10753, 10754 and
 * 10755) and the card's key cryptogram inside format 10754. */
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "internal/internal.h"
#include "qel_common/qel_codec.h"
#include "qel_openssl/qel_attr.h"

/* Builds and reads the smart-card information of a request: a plain form with card number and
   encrypted data, and a QSCD form with card name, application, number and key cryptogram. The
   readers check version and format first and then copy out what the caller asked for. For one of
   the two QSCD formats the cryptogram is also decoded into signature, RSA public key,
   key-generation flag and the bytes the card signed, which are cut from the stored encoding and
   not encoded again. The helpers of the QSCD reader share one set of output pointers, cleared
   before filling and released together on failure. */
ASN1_SEQUENCE(QEL_SMART_CARD_INFO) = {
    ASN1_SIMPLE(QEL_SMART_CARD_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO, formatVersion, ASN1_INTEGER),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO, cardNumber, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO, encryptedData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QEL_SMART_CARD_INFO)

ASN1_SEQUENCE(QEL_SMART_CARD_INFO_QSCD) = {
    ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, version, ASN1_INTEGER),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, formatVersion, ASN1_INTEGER),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cardName, ASN1_UTF8STRING),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cardApplication, ASN1_INTEGER),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cardNumber, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cryptogram, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QEL_SMART_CARD_INFO_QSCD)

ASN1_SEQUENCE(QEL_SCIQSCD_SIGTPL) = {
    ASN1_IMP(QEL_SCIQSCD_SIGTPL, chip_sn, ASN1_INTEGER, 3),
} ASN1_SEQUENCE_END(QEL_SCIQSCD_SIGTPL)

ASN1_SEQUENCE(QEL_SCIQSCD_PUBKEY) = {
    ASN1_IMP(QEL_SCIQSCD_PUBKEY, modulus, ASN1_OCTET_STRING, 1),
    ASN1_IMP(QEL_SCIQSCD_PUBKEY, pub_exp, ASN1_OCTET_STRING, 2),
} ASN1_SEQUENCE_END(QEL_SCIQSCD_PUBKEY)

ASN1_SEQUENCE(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY) = {
    ASN1_IMP(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, sig_tpl, QEL_SCIQSCD_SIGTPL, 22),
    ASN1_EX_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_APPLICATION, 73, QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, pub_key,
                 QEL_SCIQSCD_PUBKEY),
    ASN1_EX_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_PRIVATE, 0, QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, key_gen_flag,
                 ASN1_INTEGER),
    ASN1_IMP(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, signature, ASN1_OCTET_STRING, 30),
} ASN1_SEQUENCE_END(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)

ASN1_ITEM_TEMPLATE(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM) = ASN1_EX_TEMPLATE_TYPE(
    ASN1_TFLG_IMPTAG | ASN1_TFLG_CONTEXT, 8, QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM,
    QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY) ASN1_ITEM_TEMPLATE_END(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM)

IMPLEMENT_ASN1_FUNCTIONS(QEL_SMART_CARD_INFO)
IMPLEMENT_ASN1_FUNCTIONS(QEL_SMART_CARD_INFO_QSCD)
IMPLEMENT_ASN1_FUNCTIONS(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM)
IMPLEMENT_ASN1_FUNCTIONS(QEL_SCIQSCD_SIGTPL)
IMPLEMENT_ASN1_FUNCTIONS(QEL_SCIQSCD_PUBKEY)
IMPLEMENT_ASN1_PRINT_FUNCTION(QEL_SMART_CARD_INFO)
IMPLEMENT_ASN1_PRINT_FUNCTION(QEL_SMART_CARD_INFO_QSCD)

/* Value of a small INTEGER; *ok is 0 when it does not fit a long. */
static long integer_value(const ASN1_INTEGER* value, int* ok) {
    int64_t v = 0;
    *ok = value != NULL && ASN1_INTEGER_get_int64(&v, value) == 1;
    /* A failure gives 0 as well, so callers need *ok to tell it from a stored 0. */
    return *ok ? (long)v : 0;
}

/* Checks version 1 and the format; records the error and gives -1. */
static int check_versions(const ASN1_INTEGER* version, const ASN1_INTEGER* format, long formatA, long formatB) {
    int ok;
    long v = integer_value(version, &ok);
    if (!ok || v != 1) {
        qel_bt_err_msg("nepodporovana verze %li", v);
        return -1;
    }
    long f = integer_value(format, &ok);
    /* The plain form has a single format and passes the same constant twice; the QSCD form passes
       its two. */
    if (!ok || (f != formatA && f != formatB)) {
        qel_bt_err_msg("nepodporovana verze formatu %li", f);
        return -1;
    }
    return 0;
}

QEL_SMART_CARD_INFO* QEL_Attr_QelSmartCardInfo_Create(const unsigned char* cardNumber, unsigned int cardNumberLength,
                                                      const unsigned char* encryptedData, size_t encryptedDataLength) {
    QELINT_ENTER();
    QEL_SMART_CARD_INFO* result = NULL;
    QEL_SMART_CARD_INFO* value = NULL;
    /* ASN1_OCTET_STRING_set takes an int and treats a negative length as a request to use strlen,
       so lengths above 2147483647 are refused before the casts below. */
    QELINT_CHECK(cardNumber != NULL && encryptedData != NULL && encryptedDataLength <= (size_t)INT32_MAX &&
                     cardNumberLength <= (unsigned int)INT32_MAX,
                 "parametr funkce");
    /* The chain stops at the first call that fails, and the partly filled object is then freed at
       err. */
    QELINT_CHECK_OSSL((value = QEL_SMART_CARD_INFO_new()) != NULL && ASN1_INTEGER_set(value->version, 1) &&
                      ASN1_INTEGER_set(value->formatVersion, QEL_SCI_FORMAT_ST30) &&
                      ASN1_OCTET_STRING_set(value->cardNumber, cardNumber, (int)cardNumberLength) &&
                      ASN1_OCTET_STRING_set(value->encryptedData, encryptedData, (int)encryptedDataLength));
    result = value;
    /* Ownership has passed to result, so the free below must find NULL here. */
    value = NULL;
err:
    QEL_SMART_CARD_INFO_free(value);
    QELINT_EXIT(result);
}

/* The card number comes back as its raw bytes, while the QSCD reader turns it into decimal text.
   An empty field gives length 0. When the version or format is refused, no output is written. */
int QEL_Attr_QelSmartCardInfo_GetData(const QEL_SMART_CARD_INFO* value, unsigned char** cardNumber,
                                      size_t* cardNumberLength, unsigned char** encryptedData,
                                      size_t* encryptedDataLength) {
    QELINT_ENTER();
    int rc = -1;
    QELINT_CHECK(value != NULL && (cardNumber == NULL || cardNumberLength != NULL) &&
                     (encryptedData == NULL || encryptedDataLength != NULL),
                 "parametr funkce");
    if (check_versions(value->version, value->formatVersion, QEL_SCI_FORMAT_ST30, QEL_SCI_FORMAT_ST30) != 0)
        goto err;
    if (cardNumber != NULL) {
        *cardNumber = NULL;
        int n = QELint_Asn1OctetString2Mem(value->cardNumber, cardNumber);
        *cardNumberLength = n > 0 ? (size_t)n : 0;
    }
    if (encryptedData != NULL) {
        *encryptedData = NULL;
        int n = QELint_Asn1OctetString2Mem(value->encryptedData, encryptedData);
        *encryptedDataLength = n > 0 ? (size_t)n : 0;
    }
    rc = 0;
err:
    QELINT_EXIT(rc);
}

/* formatVersion is stored without a check, but the matching reader accepts just its two formats.
   The card number bytes are stored as given; they have to be BCD for the reader's decimal
   conversion to give the digits back. */
QEL_SMART_CARD_INFO_QSCD* QEL_Attr_QelSmartCardInfoQscd_CreateEx(long formatVersion, const char* cardName,
                                                                 int cardApplication, const unsigned char* cardNumber,
                                                                 size_t cardNumberLength,
                                                                 const unsigned char* cryptogram,
                                                                 size_t cryptogramLength) {
    QELINT_ENTER();
    QEL_SMART_CARD_INFO_QSCD* result = NULL;
    QEL_SMART_CARD_INFO_QSCD* value = NULL;
    QELINT_CHECK(cardName != NULL && cardNumber != NULL && cryptogram != NULL &&
                     cardNumberLength <= (size_t)INT32_MAX && cryptogramLength <= (size_t)INT32_MAX &&
                     strlen(cardName) <= (size_t)INT32_MAX,
                 "parametr funkce");
    QELINT_CHECK_OSSL((value = QEL_SMART_CARD_INFO_QSCD_new()) != NULL && ASN1_INTEGER_set(value->version, 1) &&
                      ASN1_INTEGER_set(value->formatVersion, formatVersion) &&
                      ASN1_STRING_set(value->cardName, cardName, (int)strlen(cardName)) &&
                      ASN1_INTEGER_set(value->cardApplication, cardApplication) &&
                      ASN1_OCTET_STRING_set(value->cardNumber, cardNumber, (int)cardNumberLength) &&
                      ASN1_OCTET_STRING_set(value->cryptogram, cryptogram, (int)cryptogramLength));
    result = value;
    value = NULL;
err:
    QEL_SMART_CARD_INFO_QSCD_free(value);
    QELINT_EXIT(result);
}

/* Walks DER from its start, entering constructed elements and stepping over
 * primitive ones, to the first element of the class, form and tag. Its whole
 * encoding is returned through start and total; 0 found, -1 not found or bad
 * encoding. */
static int find_element(const unsigned char* der, long length, int xclass, int constructed, int tag,
                        const unsigned char** start, long* total) {
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    /* The walk is flat and keeps no stack: entering a constructed element moves p to its first
       child, and after the last child p stands on the next sibling of the parent. Each header
       takes at least two bytes, so p always advances. */
    while (p < end) {
        const unsigned char* q = p;
        long clen = 0;
        int t = 0, c = 0;
        long max = (long)(end - p);
        /* ASN1_get_object moves q past the header, so q - p is the header length and p still marks
           the start of the element. */
        int ret = ASN1_get_object(&q, &clen, &t, &c, max);
        /* Bit 0x80 reports a bad header or a length beyond max. 0x21 is the constructed bit 0x20
           plus the mark for an indefinite length, for which clen would give no usable size. */
        if ((ret & 0x80) != 0 || ret == 0x21)
            return -1; /* error, or indefinite length */
        int isConstructed = (ret & V_ASN1_CONSTRUCTED) != 0;
        /* Class, form and tag must all agree, since the same tag number can occur in several
           classes. The bytes C0 01 05, for example, are PRIVATE, primitive, tag 0, with a 2-byte
           header and clen 1, so total becomes 3. */
        if (c == xclass && isConstructed == constructed && t == tag) {
            qel_bt_msg("GetBerObject: max_len=%li\thdr_len=%li\tlen=%li\tclass=%i\tp/c=%i\ttag=%i", max, (long)(q - p),
                       clen, c, isConstructed ? V_ASN1_CONSTRUCTED : 0, t);
            *start = p;
            *total = (long)(q - p) + clen;
            return 0;
        }
        /* Primitive content is skipped whole, because its bytes would otherwise be read as
           headers. */
        p = isConstructed ? q : q + clen;
    }
    return -1;
}

/* An RSA public key of unsigned big-endian modulus and exponent bytes. */
static EVP_PKEY* rsa_from_parts(const ASN1_OCTET_STRING* modulus, const ASN1_OCTET_STRING* exponent) {
    /* Everything starts as NULL so that the cleanup at done works from whichever step failed; the
       OpenSSL free functions used there accept NULL. */
    EVP_PKEY* key = NULL;
    BIGNUM *n = NULL, *e = NULL;
    OSSL_PARAM_BLD* bld = NULL;
    OSSL_PARAM* params = NULL;
    EVP_PKEY_CTX* ctx = NULL;
    if (modulus == NULL || exponent == NULL)
        return NULL;
    /* The bytes are read as an unsigned number, so a modulus with its top bit set needs no leading
       zero byte. An exponent of 01 00 01 gives 65537. */
    n = BN_bin2bn(ASN1_STRING_get0_data(modulus), ASN1_STRING_length(modulus), NULL);
    e = BN_bin2bn(ASN1_STRING_get0_data(exponent), ASN1_STRING_length(exponent), NULL);
    bld = OSSL_PARAM_BLD_new();
    if (n == NULL || e == NULL || bld == NULL || !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
        goto done;
    /* The builder only refers to n and e until this call copies them into params, so both must
       stay alive up to here. */
    params = OSSL_PARAM_BLD_to_param(bld);
    ctx = EVP_PKEY_CTX_new_from_name(NULL, "RSA", NULL);
    if (params == NULL || ctx == NULL || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = NULL;
done:
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

/* The outputs of QEL_Attr_QelSmartCardInfoQscd_GetData (each may be NULL). */
typedef struct {
    char** cardName;
    int* cardApplication;
    /* Decimal text, or NULL when the card number is empty. */
    char** cardNumber;
    unsigned char** cryptogram;
    /* Must be given whenever cryptogram is; release_outputs and card_fields write it without a
       test. */
    size_t* cryptogramLength;
    /* The signed bytes, the signature, the key and the flag are filled only for the format whose
       cryptogram is decoded. */
    ASN1_OCTET_STRING** signedData;
    ASN1_OCTET_STRING** signature;
    EVP_PKEY** publicKey;
    int* keyGenFlag;
} qscd_outputs;

/* Has to run before anything is filled: release_outputs frees whatever the pointers hold, and
   card_fields leaves cardNumber alone when the field is empty. The two int outputs own no memory
   and are not reset. */
static void clear_outputs(const qscd_outputs* out) {
    if (out->cardName != NULL)
        *out->cardName = NULL;
    if (out->cardNumber != NULL)
        *out->cardNumber = NULL;
    if (out->cryptogram != NULL)
        *out->cryptogram = NULL;
    if (out->signedData != NULL)
        *out->signedData = NULL;
    if (out->signature != NULL)
        *out->signature = NULL;
    if (out->publicKey != NULL)
        *out->publicKey = NULL;
}

/* Releases what was handed out before a failure. */
static void release_outputs(const qscd_outputs* out) {
    /* Each pointer is set back to NULL after its release, so the caller is not left with a
       dangling one. Texts and byte blocks go to free, OpenSSL objects to their own free functions. */
    if (out->cardName != NULL) {
        free(*out->cardName);
        *out->cardName = NULL;
    }
    if (out->cardNumber != NULL) {
        free(*out->cardNumber);
        *out->cardNumber = NULL;
    }
    if (out->cryptogram != NULL) {
        free(*out->cryptogram);
        *out->cryptogram = NULL;
        *out->cryptogramLength = 0;
    }
    if (out->signedData != NULL) {
        ASN1_OCTET_STRING_free(*out->signedData);
        *out->signedData = NULL;
    }
    if (out->signature != NULL) {
        ASN1_OCTET_STRING_free(*out->signature);
        *out->signature = NULL;
    }
    if (out->publicKey != NULL) {
        EVP_PKEY_free(*out->publicKey);
        *out->publicKey = NULL;
    }
}

/* The card's name, application, number (BCD to decimal) and cryptogram. */
static void card_fields(const QEL_SMART_CARD_INFO_QSCD* value, const qscd_outputs* out) {
    int ok;
    if (out->cardName != NULL) {
        /* An empty or unreadable name becomes an empty text, so the caller gets no NULL for it. */
        if (QELint_Asn1String2Str(value->cardName, out->cardName) <= 0 || *out->cardName == NULL)
            *out->cardName = QELint_Calloc(1, 1);
    }
    if (out->cardApplication != NULL) {
        /* A value that cannot be read is reported as 0, the same as a stored 0; no error is
           raised. */
        long app = integer_value(value->cardApplication, &ok);
        *out->cardApplication = ok ? (int)app : 0;
    }
    if (out->cardNumber != NULL && value->cardNumber != NULL && ASN1_STRING_length(value->cardNumber) > 0)
        *out->cardNumber =
            QEL_bcd2dec(ASN1_STRING_get0_data(value->cardNumber), (size_t)ASN1_STRING_length(value->cardNumber));
    if (out->cryptogram != NULL) {
        int n = QELint_Asn1OctetString2Mem(value->cryptogram, out->cryptogram);
        *out->cryptogramLength = n > 0 ? (size_t)n : 0;
    }
}

/* The bytes the card signed: the encodings of the signature template [22],
 * the public key [APPLICATION 73] and the key-generation flag [PRIVATE 0],
 * joined in that order. NULL when one is missing. */
static ASN1_OCTET_STRING* signed_part(const unsigned char* der, long derLength) {
    /* The order of this table is the order in which the pieces are joined, and a signature check
       depends on it. The signature itself, [30], is not part of the signed bytes. */
    static const struct {
        int xclass, constructed, tag;
    } parts[3] = {{V_ASN1_CONTEXT_SPECIFIC, 1, 22}, {V_ASN1_APPLICATION, 1, 73}, {V_ASN1_PRIVATE, 0, 0}};
    const unsigned char* start[3];
    long total[3];
    long sum = 0;
    for (int i = 0; i < 3; ++i) {
        /* Every search starts again at the beginning of the DER, so the pieces are found whatever
           their order in the input. start[i] points into der, which must outlive the copy below. */
        if (find_element(der, derLength, parts[i].xclass, parts[i].constructed, parts[i].tag, &start[i], &total[i]) !=
            0)
            return NULL;
        /* total[i] covers header and content, so the tags and lengths are part of the signed
           bytes. For [APPLICATION 73] the identifier alone takes two bytes, 7F 49. */
        sum += total[i];
    }
    unsigned char* joined = QELint_Malloc((size_t)sum);
    long at = 0;
    for (int i = 0; i < 3; ++i) {
        memcpy(joined + at, start[i], (size_t)total[i]);
        at += total[i];
    }
    /* The result holds its own copy of the joined bytes, so the work buffer is released on success
       and failure alike. */
    ASN1_OCTET_STRING* result = ASN1_OCTET_STRING_new();
    if (result != NULL && !ASN1_OCTET_STRING_set(result, joined, (int)sum)) {
        ASN1_OCTET_STRING_free(result);
        result = NULL;
    }
    free(joined);
    return result;
}

/* The low byte of the key-generation flag (two's complement). */
static int key_gen_flag(const ASN1_INTEGER* flag) {
    int n = ASN1_STRING_length(flag);
    int low = n > 0 ? ASN1_STRING_get0_data(flag)[n - 1] : 0;
    /* OpenSSL keeps a negative INTEGER as its magnitude plus a type mark, so the original low byte
       is computed back. Content FF is -1, stored as magnitude 1, and gives 256 - 1 = 255; the mask
       turns 256 into 0 when the low magnitude byte is 0. */
    if (ASN1_STRING_type(flag) == V_ASN1_NEG_INTEGER)
        low = (256 - low) & 0xFF;
    return low;
}

/* The parts of the format-10754 cryptogram: signed bytes, signature,
 * public key and key-generation flag. 0 / -1 (recorded). */
static int cryptogram_parts(const QEL_SMART_CARD_INFO_QSCD* value, const qscd_outputs* out) {
    int rc = -1;
    QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM* decoded = NULL;
    const unsigned char* der = value->cryptogram != NULL ? ASN1_STRING_get0_data(value->cryptogram) : NULL;
    long derLength = value->cryptogram != NULL ? ASN1_STRING_length(value->cryptogram) : 0;
    /* d2i advances the pointer it is given, so it gets p, and der stays at the start for
       signed_part. */
    const unsigned char* p = der;
    /* The decoding happens even when none of the parts was requested, so a cryptogram that does
       not decode fails the whole call. */
    QELINT_CHECK_OSSL(der != NULL && derLength > 0 &&
                      (decoded = d2i_QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM(NULL, &p, derLength)) != NULL);
    /* A part that was not requested counts as success; a requested one that cannot be made ends in
       err, and the caller releases the parts already handed out. */
    QELINT_CHECK_OSSL(out->signedData == NULL || (*out->signedData = signed_part(der, derLength)) != NULL);
    /* A copy is needed because decoded, with its signature, is freed at err on success too. */
    QELINT_CHECK_OSSL(out->signature == NULL || (*out->signature = ASN1_OCTET_STRING_dup(decoded->signature)) != NULL);
    QELINT_CHECK_OSSL(out->publicKey == NULL ||
                      (*out->publicKey = rsa_from_parts(decoded->pub_key->modulus, decoded->pub_key->pub_exp)) != NULL);
    /* The flag comes last, after every step that can fail, so a failure leaves the caller's value
       unchanged. */
    if (out->keyGenFlag != NULL)
        *out->keyGenFlag = key_gen_flag(decoded->key_gen_flag);
    rc = 0;
err:
    QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_free(decoded);
    return rc;
}

int QEL_Attr_QelSmartCardInfoQscd_GetData(const QEL_SMART_CARD_INFO_QSCD* value, char** cardName, int* cardApplication,
                                          char** cardNumber, unsigned char** cryptogram, size_t* cryptogramLength,
                                          ASN1_OCTET_STRING** signedData, ASN1_OCTET_STRING** signature,
                                          EVP_PKEY** publicKey, int* keyGenFlag) {
    QELINT_ENTER();
    int rc = -1;
    /* The initialiser is positional and must follow the field order of qscd_outputs. Neighbours
       such as signedData and signature have the same type, so the compiler would not notice a
       swap. */
    const qscd_outputs out = {cardName,   cardApplication, cardNumber, cryptogram, cryptogramLength,
                              signedData, signature,       publicKey,  keyGenFlag};
    QELINT_CHECK(value != NULL && (cryptogram == NULL || cryptogramLength != NULL), "parametr funkce");
    /* A refused version or format returns before clear_outputs, so the caller's pointers keep
       their old contents in that case. */
    if (check_versions(value->version, value->formatVersion, QEL_SCI_FORMAT_ST35, QEL_SCI_FORMAT_ST37) != 0)
        goto err;
    int ok;
    /* ok needs no test here, since check_versions has already read the same field successfully. */
    long format = integer_value(value->formatVersion, &ok);
    clear_outputs(&out);
    card_fields(value, &out);
    /* Format 10755 keeps the cryptogram opaque. */
    if (format != QEL_SCI_FORMAT_ST37 && cryptogram_parts(value, &out) != 0) {
        /* card_fields may already have handed out the name, number and cryptogram, so these are
           taken back too and a failed call leaves the caller nothing to free. */
        release_outputs(&out);
        goto err;
    }
    rc = 0;
err:
    QELINT_EXIT(rc);
}
