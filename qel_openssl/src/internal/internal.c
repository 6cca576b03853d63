/* Helpers shared by the sources of the C layer. */
#include "internal/internal.h"

#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

int g_iQEL_OpenSSL_LibraryMode = 0;
const char* g_pcQEL_OpenSSL_LogCertSubjectMask = "QEL";

void* QELint_Malloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (p == NULL)
        abort();
    return p;
}

void* QELint_Calloc(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (p == NULL)
        abort();
    return p;
}

char* QELint_Strdup(const char* text) {
    char* p = strdup(text);
    if (p == NULL)
        abort();
    return p;
}

int QELint_Log_CertSubjectMask_GetLevel(void) {
    if (g_iQEL_OpenSSL_LibraryMode == 1)
        return 2;
    if (g_pcQEL_OpenSSL_LogCertSubjectMask == NULL)
        return 0;
    if (strcmp(g_pcQEL_OpenSSL_LogCertSubjectMask, "*") == 0)
        return 2;
    return 1;
}

int QELint_Log_CertSubjectMask_Match(const char* subject) {
    if (g_iQEL_OpenSSL_LibraryMode == 1)
        return 2;
    if (g_pcQEL_OpenSSL_LogCertSubjectMask == NULL)
        return 0;
    if (strcmp(g_pcQEL_OpenSSL_LogCertSubjectMask, "*") == 0)
        return 2;
    if (subject != NULL && strstr(subject, g_pcQEL_OpenSSL_LogCertSubjectMask) != NULL)
        return 1;
    return 0;
}

int QELint_Int2Pem(QELINT_PEM_WRITE_FN writer, void* object, char** pem) {
    QELINT_BT_ENTER();
    if (writer == NULL || object == NULL || pem == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    if (!writer(bio, object) || BIO_write(bio, "", 1) != 1) {
        QELINT_BT_ERR_OPENSSL();
        BIO_free(bio);
        QELINT_BT_RETURN(-1);
    }
    BUF_MEM* mem = NULL;
    BIO_get_mem_ptr(bio, &mem);
    if (mem == NULL || mem->data == NULL) {
        QELINT_BT_ERR_OPENSSL();
        BIO_free(bio);
        QELINT_BT_RETURN(-1);
    }
    /* The zero byte written last terminates the text. */
    *pem = QELint_Strdup(mem->data);
    qel_bt_msg("delka PEM: %u", (unsigned)strlen(*pem));
    BIO_free(bio);
    QELINT_BT_RETURN(0);
}

int QELint_Der2Pem(QELINT_PEM_WRITE_FN writer, QELINT_FREE_FN release, QELINT_D2I_FN decoder, const unsigned char* der,
                   long length, char** pem, void** object) {
    QELINT_BT_ENTER();
    if (der == NULL || decoder == NULL || release == NULL || (pem != NULL && writer == NULL)) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    qel_bt_msg("delka DER: %li", length);
    void* obj = decoder(der, length);
    if (obj == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    if (pem != NULL && QELint_Int2Pem(writer, obj, pem) != 0) {
        release(obj);
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    if (object != NULL)
        *object = obj;
    else
        release(obj);
    QELINT_BT_RETURN(0);
}

int QELint_Pem2Der(QELINT_PEM_READ_FN reader, QELINT_FREE_FN release, QELINT_I2D_FN encoder, const char* pem,
                   unsigned char** der, long* length, void** object) {
    QELINT_BT_ENTER();
    if (pem == NULL || reader == NULL || release == NULL || (der != NULL && (length == NULL || encoder == NULL))) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    size_t pemLength = strlen(pem);
    qel_bt_msg("delka PEM: %u", (unsigned)pemLength);
    if (pemLength > (size_t)0x7fffffff) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    BIO* bio = BIO_new_mem_buf(pem, (int)pemLength);
    if (bio == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    void* obj = reader(bio, NULL, NULL, NULL);
    BIO_free(bio);
    if (obj == NULL) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    if (der != NULL) {
        size_t derLength = 0;
        unsigned char* bytes = encoder(obj, &derLength);
        if (bytes == NULL) {
            release(obj);
            QELINT_BT_ERR_OPENSSL();
            QELINT_BT_RETURN(-1);
        }
        *der = bytes;
        *length = (long)derLength;
        qel_bt_msg("delka DER: %li", *length);
    }
    if (object != NULL)
        *object = obj;
    else
        release(obj);
    QELINT_BT_RETURN(0);
}

int QELint_Bio2Mem(BIO* bio, unsigned char** buffer) {
    enum { STEP = 4096 };
    unsigned char chunk[STEP];
    unsigned char* data = NULL;
    size_t capacity = 0;
    size_t total = 0;
    if (buffer != NULL)
        *buffer = NULL;
    if (bio == NULL)
        return -1;
    for (;;) {
        int n = BIO_read(bio, chunk, STEP);
        if (n < 0) {
            /* An empty memory BIO answers -1 (retry) at its end: that is the
             * end of the data, not an error. */
            if (BIO_eof(bio) == 1)
                break;
            free(data);
            return -1;
        }
        if (n > 0) {
            if (total + (size_t)n > (size_t)0x7fffffff) {
                free(data);
                return -1;
            }
            if (buffer != NULL) {
                if (data == NULL) {
                    capacity = STEP;
                    data = QELint_Malloc(capacity);
                }
                while (total + (size_t)n > capacity)
                    capacity *= 2;
                unsigned char* grown = realloc(data, capacity);
                if (grown == NULL)
                    abort();
                data = grown;
                memcpy(data + total, chunk, (size_t)n);
            }
            total += (size_t)n;
        }
        if (n < STEP)
            break;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (buffer != NULL)
        *buffer = data;
    return (int)total;
}

int QELint_Asn1OctetString2Mem(const ASN1_STRING* string, unsigned char** out) {
    if (string == NULL)
        return 0;
    int length = ASN1_STRING_length(string);
    if (length <= 0)
        return 0;
    if (out != NULL) {
        *out = QELint_Malloc((size_t)length);
        memcpy(*out, ASN1_STRING_get0_data(string), (size_t)length);
    }
    return length;
}

int QELint_Asn1String2Str(const ASN1_STRING* string, char** out) {
    if (string == NULL)
        return 0;
    int length = ASN1_STRING_length(string);
    if (length < 0)
        length = 0;
    if (out != NULL) {
        *out = QELint_Calloc((size_t)length + 1, 1);
        if (length > 0)
            memcpy(*out, ASN1_STRING_get0_data(string), (size_t)length);
    }
    return length;
}

int QELint_Asn1Object2Str(const ASN1_OBJECT* object, char** out) {
    char text[256];
    if (object == NULL)
        return 0;
    int length = OBJ_obj2txt(text, (int)sizeof text, object, 1);
    if (length <= 0 || length >= (int)sizeof text)
        return 0;
    if (out != NULL) {
        *out = QELint_Calloc((size_t)length + 1, 1);
        memcpy(*out, text, (size_t)length);
    }
    return length;
}

int QELint_Hash(const void* data, size_t length, int nid, unsigned char** out) {
    QELINT_BT_ENTER();
    if (data == NULL || length == 0 || out == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    const EVP_MD* md = NULL;
    switch (nid) {
    case NID_sha1:
        md = EVP_sha1();
        break;
    case NID_sha256:
        md = EVP_sha256();
        break;
    case NID_sha384:
        md = EVP_sha384();
        break;
    case NID_sha512:
        md = EVP_sha512();
        break;
    default: {
        const char* name = OBJ_nid2sn(nid);
        qel_bt_err_msg("nepodporovany hash algoritmus '%s'", name != NULL ? name : "(null)");
        QELINT_BT_RETURN(-1);
    }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_Digest(data, length, digest, &digestLength, md, NULL)) {
        QELINT_BT_ERR_OPENSSL();
        QELINT_BT_RETURN(-1);
    }
    *out = QELint_Malloc(digestLength);
    memcpy(*out, digest, digestLength);
    QELINT_BT_RETURN((int)digestLength);
}

int QELint_ReqExMatch(const char* text, const char* pattern) {
    QELINT_BT_ENTER();
    if (text == NULL || pattern == NULL) {
        qel_bt_err_msg("parametry funkce");
        QELINT_BT_RETURN(-1);
    }
    qel_bt_msg("Parametry: str='%s' regex='%s'", text, pattern);
    regex_t regex;
    char error[1024];
    int rc = regcomp(&regex, pattern, REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        regerror(rc, &regex, error, sizeof error);
        qel_bt_err_msg("func=regcomp rc=%i", rc);
        qel_bt_msg("err='%s'", error);
        qel_bt_msg("str='%s'", text);
        qel_bt_msg("regex='%s'", pattern);
        QELINT_BT_RETURN(-1);
    }
    rc = regexec(&regex, text, 0, NULL, 0);
    int result;
    if (rc == 0) {
        result = 0;
    } else if (rc == REG_NOMATCH) {
        result = 1;
    } else {
        regerror(rc, &regex, error, sizeof error);
        qel_bt_err_msg("func=regexec rc=%i", rc);
        qel_bt_msg("err='%s'", error);
        qel_bt_msg("str='%s'", text);
        qel_bt_msg("regex='%s'", pattern);
        result = -1;
    }
    regfree(&regex);
    qel_bt_msg("rc=%i", result);
    QELINT_BT_RETURN(result);
}

X509_EXTENSION* QELint_X509Ext_CreateFromItem(int nid, const ASN1_ITEM* item, const void* value) {
    unsigned char* der = NULL;
    int length = ASN1_item_i2d((const ASN1_VALUE*)value, &der, item);
    if (length <= 0) {
        OPENSSL_free(der);
        QELINT_BT_ERR_OPENSSL();
        return NULL;
    }
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    X509_EXTENSION* ext = NULL;
    if (data != NULL) {
        ASN1_STRING_set0(data, der, length);
        der = NULL;
        ext = X509_EXTENSION_create_by_NID(NULL, nid, 0, data);
    }
    OPENSSL_free(der);
    ASN1_OCTET_STRING_free(data);
    if (ext == NULL)
        QELINT_BT_ERR_OPENSSL();
    return ext;
}
