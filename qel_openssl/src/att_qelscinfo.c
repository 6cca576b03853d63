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

ASN1_SEQUENCE(QEL_SMART_CARD_INFO) =
    {
        ASN1_SIMPLE(QEL_SMART_CARD_INFO, version, ASN1_INTEGER),
        ASN1_SIMPLE(QEL_SMART_CARD_INFO, formatVersion, ASN1_INTEGER),
        ASN1_SIMPLE(QEL_SMART_CARD_INFO, cardNumber, ASN1_OCTET_STRING),
        ASN1_SIMPLE(QEL_SMART_CARD_INFO, encryptedData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QEL_SMART_CARD_INFO)

        ASN1_SEQUENCE(QEL_SMART_CARD_INFO_QSCD) =
            {
                ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, version, ASN1_INTEGER),
                ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, formatVersion, ASN1_INTEGER),
                ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cardName, ASN1_UTF8STRING),
                ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cardApplication, ASN1_INTEGER),
                ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cardNumber, ASN1_OCTET_STRING),
                ASN1_SIMPLE(QEL_SMART_CARD_INFO_QSCD, cryptogram, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QEL_SMART_CARD_INFO_QSCD)

                ASN1_SEQUENCE(QEL_SCIQSCD_SIGTPL) =
                    {
                        ASN1_IMP(QEL_SCIQSCD_SIGTPL, chip_sn, ASN1_INTEGER, 3),
} ASN1_SEQUENCE_END(QEL_SCIQSCD_SIGTPL)

                        ASN1_SEQUENCE(QEL_SCIQSCD_PUBKEY) =
                            {
                                ASN1_IMP(QEL_SCIQSCD_PUBKEY, modulus, ASN1_OCTET_STRING, 1),
                                ASN1_IMP(QEL_SCIQSCD_PUBKEY, pub_exp, ASN1_OCTET_STRING, 2),
} ASN1_SEQUENCE_END(QEL_SCIQSCD_PUBKEY)

                                ASN1_SEQUENCE(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY) =
                                    {
                                        ASN1_IMP(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, sig_tpl, QEL_SCIQSCD_SIGTPL,
                                                 22),
                                        ASN1_EX_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_APPLICATION, 73,
                                                     QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, pub_key,
                                                     QEL_SCIQSCD_PUBKEY),
                                        ASN1_EX_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_PRIVATE, 0,
                                                     QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, key_gen_flag,
                                                     ASN1_INTEGER),
                                        ASN1_IMP(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY, signature, ASN1_OCTET_STRING,
                                                 30),
} ASN1_SEQUENCE_END(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)

                                        ASN1_ITEM_TEMPLATE(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM) = ASN1_EX_TEMPLATE_TYPE(
                                            ASN1_TFLG_IMPTAG | ASN1_TFLG_CONTEXT, 8,
                                            QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM,
                                            QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)
                                            ASN1_ITEM_TEMPLATE_END(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM)

                                                IMPLEMENT_ASN1_FUNCTIONS(QEL_SMART_CARD_INFO)
                                                    IMPLEMENT_ASN1_FUNCTIONS(QEL_SMART_CARD_INFO_QSCD)
                                                        IMPLEMENT_ASN1_FUNCTIONS(QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM)
                                                            IMPLEMENT_ASN1_FUNCTIONS(QEL_SCIQSCD_SIGTPL)
                                                                IMPLEMENT_ASN1_FUNCTIONS(QEL_SCIQSCD_PUBKEY)
                                                                    IMPLEMENT_ASN1_PRINT_FUNCTION(QEL_SMART_CARD_INFO)
                                                                        IMPLEMENT_ASN1_PRINT_FUNCTION(
                                                                            QEL_SMART_CARD_INFO_QSCD)

    /* Value of a small INTEGER; *ok is 0 when it does not fit a long. */
    static long integer_value(const ASN1_INTEGER* value, int* ok) {
    int64_t v = 0;
    *ok = value != NULL && ASN1_INTEGER_get_int64(&v, value) == 1;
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
    if (!ok || (f != formatA && f != formatB)) {
        qel_bt_err_msg("nepodporovana verze formatu %li", f);
        return -1;
    }
    return 0;
}

QEL_SMART_CARD_INFO* QEL_Attr_QelSmartCardInfo_Create(const unsigned char* cardNumber, unsigned int cardNumberLength,
                                                      const unsigned char* encryptedData, size_t encryptedDataLength) {
    QELINT_BT_ENTER();
    if (cardNumber == NULL || encryptedData == NULL || encryptedDataLength > (size_t)INT32_MAX ||
        cardNumberLength > (unsigned int)INT32_MAX) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    QEL_SMART_CARD_INFO* value = QEL_SMART_CARD_INFO_new();
    if (value == NULL || !ASN1_INTEGER_set(value->version, 1) ||
        !ASN1_INTEGER_set(value->formatVersion, QEL_SCI_FORMAT_ST30) ||
        !ASN1_OCTET_STRING_set(value->cardNumber, cardNumber, (int)cardNumberLength) ||
        !ASN1_OCTET_STRING_set(value->encryptedData, encryptedData, (int)encryptedDataLength)) {
        QELINT_BT_ERR_OPENSSL();
        QEL_SMART_CARD_INFO_free(value);
        QELINT_BT_RETURN(NULL);
    }
    QELINT_BT_RETURN(value);
}

int QEL_Attr_QelSmartCardInfo_GetData(const QEL_SMART_CARD_INFO* value, unsigned char** cardNumber,
                                      size_t* cardNumberLength, unsigned char** encryptedData,
                                      size_t* encryptedDataLength) {
    QELINT_BT_ENTER();
    if (value == NULL || (cardNumber != NULL && cardNumberLength == NULL) ||
        (encryptedData != NULL && encryptedDataLength == NULL)) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    if (check_versions(value->version, value->formatVersion, QEL_SCI_FORMAT_ST30, QEL_SCI_FORMAT_ST30) != 0)
        QELINT_BT_RETURN(-1);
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
    QELINT_BT_RETURN(0);
}

QEL_SMART_CARD_INFO_QSCD* QEL_Attr_QelSmartCardInfoQscd_CreateEx(long formatVersion, const char* cardName,
                                                                 int cardApplication, const unsigned char* cardNumber,
                                                                 size_t cardNumberLength,
                                                                 const unsigned char* cryptogram,
                                                                 size_t cryptogramLength) {
    QELINT_BT_ENTER();
    if (cardName == NULL || cardNumber == NULL || cryptogram == NULL || cardNumberLength > (size_t)INT32_MAX ||
        cryptogramLength > (size_t)INT32_MAX || strlen(cardName) > (size_t)INT32_MAX) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(NULL);
    }
    QEL_SMART_CARD_INFO_QSCD* value = QEL_SMART_CARD_INFO_QSCD_new();
    if (value == NULL || !ASN1_INTEGER_set(value->version, 1) ||
        !ASN1_INTEGER_set(value->formatVersion, formatVersion) ||
        !ASN1_STRING_set(value->cardName, cardName, (int)strlen(cardName)) ||
        !ASN1_INTEGER_set(value->cardApplication, cardApplication) ||
        !ASN1_OCTET_STRING_set(value->cardNumber, cardNumber, (int)cardNumberLength) ||
        !ASN1_OCTET_STRING_set(value->cryptogram, cryptogram, (int)cryptogramLength)) {
        QELINT_BT_ERR_OPENSSL();
        QEL_SMART_CARD_INFO_QSCD_free(value);
        QELINT_BT_RETURN(NULL);
    }
    QELINT_BT_RETURN(value);
}

/* Walks DER from its start, entering constructed elements and stepping over
 * primitive ones, to the first element of the class, form and tag. Its whole
 * encoding is returned through start and total; 0 found, -1 not found or bad
 * encoding. */
static int find_element(const unsigned char* der, long length, int xclass, int constructed, int tag,
                        const unsigned char** start, long* total) {
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    while (p < end) {
        const unsigned char* q = p;
        long clen = 0;
        int t = 0, c = 0;
        long max = (long)(end - p);
        int ret = ASN1_get_object(&q, &clen, &t, &c, max);
        if ((ret & 0x80) != 0 || ret == 0x21)
            return -1; /* error, or indefinite length */
        int isConstructed = (ret & V_ASN1_CONSTRUCTED) != 0;
        if (c == xclass && isConstructed == constructed && t == tag) {
            qel_bt_msg("GetBerObject: max_len=%li\thdr_len=%li\tlen=%li\tclass=%i\tp/c=%i\ttag=%i", max, (long)(q - p),
                       clen, c, isConstructed ? V_ASN1_CONSTRUCTED : 0, t);
            *start = p;
            *total = (long)(q - p) + clen;
            return 0;
        }
        p = isConstructed ? q : q + clen;
    }
    return -1;
}

/* An RSA public key of unsigned big-endian modulus and exponent bytes. */
static EVP_PKEY* rsa_from_parts(const ASN1_OCTET_STRING* modulus, const ASN1_OCTET_STRING* exponent) {
    EVP_PKEY* key = NULL;
    BIGNUM *n = NULL, *e = NULL;
    OSSL_PARAM_BLD* bld = NULL;
    OSSL_PARAM* params = NULL;
    EVP_PKEY_CTX* ctx = NULL;
    if (modulus == NULL || exponent == NULL)
        return NULL;
    n = BN_bin2bn(ASN1_STRING_get0_data(modulus), ASN1_STRING_length(modulus), NULL);
    e = BN_bin2bn(ASN1_STRING_get0_data(exponent), ASN1_STRING_length(exponent), NULL);
    bld = OSSL_PARAM_BLD_new();
    if (n == NULL || e == NULL || bld == NULL || !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
        goto done;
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

int QEL_Attr_QelSmartCardInfoQscd_GetData(const QEL_SMART_CARD_INFO_QSCD* value, char** cardName, int* cardApplication,
                                          char** cardNumber, unsigned char** cryptogram, size_t* cryptogramLength,
                                          ASN1_OCTET_STRING** signedData, ASN1_OCTET_STRING** signature,
                                          EVP_PKEY** publicKey, int* keyGenFlag) {
    QELINT_BT_ENTER();
    QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM* decoded = NULL;
    if (value == NULL || (cryptogram != NULL && cryptogramLength == NULL)) {
        qel_bt_err_msg("parametr funkce");
        QELINT_BT_RETURN(-1);
    }
    if (check_versions(value->version, value->formatVersion, QEL_SCI_FORMAT_ST35, QEL_SCI_FORMAT_ST37) != 0)
        QELINT_BT_RETURN(-1);
    int ok;
    long format = integer_value(value->formatVersion, &ok);

    if (cardName != NULL)
        *cardName = NULL;
    if (cardNumber != NULL)
        *cardNumber = NULL;
    if (cryptogram != NULL)
        *cryptogram = NULL;
    if (signedData != NULL)
        *signedData = NULL;
    if (signature != NULL)
        *signature = NULL;
    if (publicKey != NULL)
        *publicKey = NULL;

    if (cardName != NULL) {
        if (QELint_Asn1String2Str(value->cardName, cardName) <= 0 || *cardName == NULL)
            *cardName = QELint_Calloc(1, 1);
    }
    if (cardApplication != NULL) {
        long app = integer_value(value->cardApplication, &ok);
        *cardApplication = ok ? (int)app : 0;
    }
    if (cardNumber != NULL && value->cardNumber != NULL && ASN1_STRING_length(value->cardNumber) > 0)
        *cardNumber =
            QEL_bcd2dec(ASN1_STRING_get0_data(value->cardNumber), (size_t)ASN1_STRING_length(value->cardNumber));
    if (cryptogram != NULL) {
        int n = QELint_Asn1OctetString2Mem(value->cryptogram, cryptogram);
        *cryptogramLength = n > 0 ? (size_t)n : 0;
    }
    if (format == QEL_SCI_FORMAT_ST37)
        QELINT_BT_RETURN(0);

    const unsigned char* der = value->cryptogram != NULL ? ASN1_STRING_get0_data(value->cryptogram) : NULL;
    long derLength = value->cryptogram != NULL ? ASN1_STRING_length(value->cryptogram) : 0;
    const unsigned char* p = der;
    if (der == NULL || derLength <= 0)
        goto failed;
    decoded = d2i_QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM(NULL, &p, derLength);
    if (decoded == NULL)
        goto failed;

    if (signedData != NULL) {
        static const struct {
            int xclass, constructed, tag;
        } parts[3] = {{V_ASN1_CONTEXT_SPECIFIC, 1, 22}, {V_ASN1_APPLICATION, 1, 73}, {V_ASN1_PRIVATE, 0, 0}};
        const unsigned char* start[3];
        long total[3];
        long sum = 0;
        for (int i = 0; i < 3; ++i) {
            if (find_element(der, derLength, parts[i].xclass, parts[i].constructed, parts[i].tag, &start[i],
                             &total[i]) != 0)
                goto failed;
            sum += total[i];
        }
        unsigned char* joined = QELint_Malloc((size_t)sum);
        long at = 0;
        for (int i = 0; i < 3; ++i) {
            memcpy(joined + at, start[i], (size_t)total[i]);
            at += total[i];
        }
        *signedData = ASN1_OCTET_STRING_new();
        int set = *signedData != NULL && ASN1_OCTET_STRING_set(*signedData, joined, (int)sum);
        free(joined);
        if (!set)
            goto failed;
    }
    if (signature != NULL) {
        *signature = ASN1_OCTET_STRING_dup(decoded->signature);
        if (*signature == NULL)
            goto failed;
    }
    if (publicKey != NULL) {
        *publicKey = rsa_from_parts(decoded->pub_key->modulus, decoded->pub_key->pub_exp);
        if (*publicKey == NULL)
            goto failed;
    }
    if (keyGenFlag != NULL) {
        const ASN1_INTEGER* flag = decoded->key_gen_flag;
        int n = ASN1_STRING_length(flag);
        int low = n > 0 ? ASN1_STRING_get0_data(flag)[n - 1] : 0;
        if (ASN1_STRING_type(flag) == V_ASN1_NEG_INTEGER)
            low = (256 - low) & 0xFF;
        *keyGenFlag = low;
    }
    QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_free(decoded);
    QELINT_BT_RETURN(0);

failed:
    QELINT_BT_ERR_OPENSSL();
    QEL_SMART_CARD_INFO_QSCD_CRYPTOGRAM_free(decoded);
    if (cardName != NULL) {
        free(*cardName);
        *cardName = NULL;
    }
    if (cardNumber != NULL) {
        free(*cardNumber);
        *cardNumber = NULL;
    }
    if (cryptogram != NULL) {
        free(*cryptogram);
        *cryptogram = NULL;
        *cryptogramLength = 0;
    }
    if (signedData != NULL) {
        ASN1_OCTET_STRING_free(*signedData);
        *signedData = NULL;
    }
    if (signature != NULL) {
        ASN1_OCTET_STRING_free(*signature);
        *signature = NULL;
    }
    if (publicKey != NULL) {
        EVP_PKEY_free(*publicKey);
        *publicKey = NULL;
    }
    QELINT_BT_RETURN(-1);
}
