/* Helpers shared by the sources of the C layer. */
#include "internal/internal.h"

#include <regex.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "qel_common/qel_dstr.h"

/* Gives the layer its shared groundwork: allocation that ends the process when memory runs out,
   the bridge from OpenSSL's error queue to the trace, conversions between PEM, DER and objects,
   and copies of ASN.1 values, digests and pattern matching. The converters follow one path: input
   is decoded into an object, the requested outputs are made, and the object is handed to the
   caller or released at the err label. Calls share only the two mode variables, which the
   subject-mask functions read afresh each time, and the atomic flag that tells whether the
   error-queue provider is registered. */
int g_iQEL_OpenSSL_LibraryMode = 0;
/* Outside library mode 1 this is a substring to look for, so by default only subjects containing
   QEL match. The code here only reads the string and never frees it. */
const char* g_pcQEL_OpenSSL_LogCertSubjectMask = "QEL";

/* A size of 0 becomes 1 because malloc(0) may return NULL, which would be taken for exhausted
   memory. The result needs no NULL check and is released with free. */
void* QELint_Malloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (p == NULL)
        abort();
    return p;
}

/* The zeroed memory lets the string helpers below ask for length + 1 bytes and get the terminator
   without writing it. A product of count and size that overflows makes calloc return NULL and so
   ends in abort. */
void* QELint_Calloc(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (p == NULL)
        abort();
    return p;
}

/* Assigning the result straight to the old pointer loses nothing, because a failed call does not
   return. Size 0 is raised to 1 since realloc with 0 may free the block and give NULL. */
void* QELint_Realloc(void* block, size_t size) {
    void* p = realloc(block, size ? size : 1);
    if (p == NULL)
        abort();
    return p;
}

/* The text must not be NULL, as strdup reads it unchecked. */
char* QELint_Strdup(const char* text) {
    char* p = strdup(text);
    if (p == NULL)
        abort();
    return p;
}

/* ---- OpenSSL's error queue in the trace --------------------------------- */

/* 1 while the running tracer holds the layer's extension 1; the tracer's
 * end (the release callback) clears it, so a tracer started again gets the
 * extension again. */
static atomic_int s_queueExtensionRegistered;

/* ERR_print_errors_cb goes on to the next entry only while its callback returns a value above 0. */
static int append_queue_line(const char* line, size_t length, void* dstr) {
    QEL_dstr_putnstr(dstr, line, (int)length);
    return 1;
}

/* The provider of extension 1: one line per entry of the calling thread's
 * queue, taken off the queue as it is written; NULL for an empty queue (the
 * tracer then writes its own "no error" text). Continuation lines are
 * indented by the tracer. */
static char* openssl_queue_text(const char* indent) {
    (void)indent;
    /* Peeking takes nothing off the queue, so the empty case is settled before a string is
       created. */
    if (ERR_peek_error() == 0)
        return NULL;
    QEL_DSTR* text = QEL_dstr_new();
    ERR_print_errors_cb(append_queue_line, text);
    char* lines = QEL_dstr_close(text);
    size_t length = strlen(lines);
    /* Each entry ends with a newline. Only the last one is dropped; the others keep the entries
       apart. The length test keeps the index from wrapping below 0 for an empty text. */
    if (length > 0 && lines[length - 1] == '\n')
        lines[length - 1] = '\0';
    return lines;
}

static void queue_extension_released(void) {
    atomic_store(&s_queueExtensionRegistered, 0);
}

/* The exchange stores 1 and returns the old value, so of several threads only the one that saw 0
   tries to register. OpenSSL keeps one queue per thread: the call must come from the thread whose
   OpenSSL call failed, before another call there changes the queue. */
void QELint_RecordOpensslQueue(int line) {
    /* Registration fails while the tracer is dormant; the next record tries
     * again. */
    if (!atomic_exchange(&s_queueExtensionRegistered, 1) &&
        qel_bt_register_ext(QELINT_BT_KEY_OPENSSL, "OpenSSL", openssl_queue_text, queue_extension_released) != 0)
        atomic_store(&s_queueExtensionRegistered, 0);
    qel_bt_save_lineno_internal(line);
    qel_bt_err_extmsg(QELINT_BT_KEY_OPENSSL);
}

/* ---- Subject log mask ----------------------------------------------------- */

int QELint_Log_CertSubjectMask_GetLevel(void) {
    /* The mode is tested before the mask, so mode 1 logs every subject even with a NULL mask. */
    if (g_iQEL_OpenSSL_LibraryMode == 1)
        return 2;
    if (g_pcQEL_OpenSSL_LogCertSubjectMask == NULL)
        return 0;
    if (strcmp(g_pcQEL_OpenSSL_LogCertSubjectMask, "*") == 0)
        return 2;
    /* Level 1 settles nothing for a single subject; QELint_Log_CertSubjectMask_Match decides that. */
    return 1;
}

int QELint_Log_CertSubjectMask_Match(const char* subject) {
    if (g_iQEL_OpenSSL_LibraryMode == 1)
        return 2;
    if (g_pcQEL_OpenSSL_LogCertSubjectMask == NULL)
        return 0;
    if (strcmp(g_pcQEL_OpenSSL_LogCertSubjectMask, "*") == 0)
        return 2;
    /* The search is case-sensitive and literal. With the mask QEL, CN=QEL Test gives 1 and CN=qel
       test gives 0; a * inside a longer mask is an ordinary character. */
    if (subject != NULL && strstr(subject, g_pcQEL_OpenSSL_LogCertSubjectMask) != NULL)
        return 1;
    return 0;
}

/* Lets the writer fill a memory BIO and returns a copy of its text, which the caller releases with
   free. *pem is written only on success, and the object stays the caller's. */
int QELint_Int2Pem(QELINT_PEM_WRITE_FN writer, void* object, char** pem) {
    QELINT_ENTER();
    int rc = -1;
    BIO* bio = NULL;
    BUF_MEM* mem = NULL;
    QELINT_CHECK(writer != NULL && object != NULL && pem != NULL, "parametry funkce");
    QELINT_CHECK_OSSL((bio = BIO_new(BIO_s_mem())) != NULL);
    QELINT_CHECK_OSSL(writer(bio, object) && BIO_write(bio, "", 1) == 1);
    /* This only lends the buffer: the BIO still owns it and frees it at err, which is why the text
       is copied. */
    BIO_get_mem_ptr(bio, &mem);
    QELINT_CHECK_OSSL(mem != NULL && mem->data != NULL);
    /* The zero byte written last terminates the text. */
    *pem = QELint_Strdup(mem->data);
    qel_bt_msg("delka PEM: %u", (unsigned)strlen(*pem));
    rc = 0;
err:
    BIO_free(bio);
    QELINT_EXIT(rc);
}

/* With both pem and object NULL the call only tests whether the DER decodes. The PEM is what the
   writer makes of the decoded object, so its bytes may differ from der; QELint_Der2PemKeepingBytes
   keeps them. */
int QELint_Der2Pem(QELINT_PEM_WRITE_FN writer, QELINT_FREE_FN release, QELINT_D2I_FN decoder, const unsigned char* der,
                   long length, char** pem, void** object) {
    QELINT_ENTER();
    int rc = -1;
    void* obj = NULL;
    QELINT_CHECK(der != NULL && decoder != NULL && release != NULL && (pem == NULL || writer != NULL),
                 "parametry funkce");
    qel_bt_msg("delka DER: %li", length);
    QELINT_CHECK_OSSL((obj = decoder(der, length)) != NULL);
    /* QELint_Int2Pem has recorded its reason. */
    QELINT_CHECK(pem == NULL || QELint_Int2Pem(writer, obj, pem) == 0, "funkce QELint_Int2Pem");
    /* The handover comes after the PEM is made, so a failed conversion leaves *object untouched
       and obj is released below. */
    if (object != NULL) {
        *object = obj;
        obj = NULL;
    }
    rc = 0;
err:
    if (obj != NULL)
        release(obj);
    QELINT_EXIT(rc);
}

int QELint_Pem2Der(QELINT_PEM_READ_FN reader, QELINT_FREE_FN release, QELINT_I2D_FN encoder, const char* pem,
                   unsigned char** der, long* length, void** object) {
    QELINT_ENTER();
    int rc = -1;
    BIO* bio = NULL;
    void* obj = NULL;
    QELINT_CHECK(
        pem != NULL && reader != NULL && release != NULL && (der == NULL || (length != NULL && encoder != NULL)),
        "parametry funkce");
    size_t pemLength = strlen(pem);
    qel_bt_msg("delka PEM: %u", (unsigned)pemLength);
    /* BIO_new_mem_buf takes an int, and a negative length tells it to use strlen. The limit,
       2147483647, keeps the cast from changing the value. */
    QELINT_CHECK(pemLength <= (size_t)0x7fffffff, "parametry funkce");
    QELINT_CHECK_OSSL((bio = BIO_new_mem_buf(pem, (int)pemLength)) != NULL);
    QELINT_CHECK_OSSL((obj = reader(bio, NULL, NULL, NULL)) != NULL);
    /* The outputs are set after the encoder has succeeded and no check follows them, so a result
       of -1 never leaves a new buffer with the caller. */
    if (der != NULL) {
        size_t derLength = 0;
        unsigned char* bytes = encoder(obj, &derLength);
        QELINT_CHECK_OSSL(bytes != NULL);
        *der = bytes;
        *length = (long)derLength;
        qel_bt_msg("delka DER: %li", *length);
    }
    if (object != NULL) {
        *object = obj;
        obj = NULL;
    }
    rc = 0;
err:
    if (obj != NULL)
        release(obj);
    BIO_free(bio);
    QELINT_EXIT(rc);
}

/* A negative result makes OpenSSL give up on an encrypted block with an error; buf stays
   unwritten. */
int QELint_NoPassPhrase(char* buf, int size, int rwflag, void* u) {
    (void)buf;
    (void)size;
    (void)rwflag;
    (void)u;
    return -1;
}

/* Bytes to be written as one PEM block. */
struct pem_block {
    const char* name;
    /* Borrowed from the caller's DER; the block lives only as long as the QELint_Int2Pem call that
       reads it. */
    const unsigned char* bytes;
    long length;
};

/* Has the form of a PEM writer so that QELint_Int2Pem can serve raw bytes too; object must point
   to a struct pem_block. PEM_write_bio gives a byte count, or 0 on failure. */
static int write_pem_block(BIO* out, void* object) {
    const struct pem_block* block = object;
    return PEM_write_bio(out, block->name, "", block->bytes, block->length) > 0;
}

/* The decoding checks the input and finds its end, while the PEM wraps the input itself. If der
   holds 1000 bytes and the decoder stops after 900, the block holds the first 900. */
int QELint_Der2PemKeepingBytes(const char* pemName, QELINT_D2I_NEXT_FN decoder, QELINT_FREE_FN release,
                               const unsigned char* der, long length, char** pem, void** object) {
    QELINT_ENTER();
    int rc = -1;
    void* obj = NULL;
    QELINT_CHECK(pemName != NULL && der != NULL && decoder != NULL && release != NULL, "parametry funkce");
    qel_bt_msg("delka DER: %li", length);
    /* The decoder moves the pointer it is given, so it gets a copy and der keeps the start for the
       subtraction. */
    const unsigned char* end = der;
    QELINT_CHECK_OSSL((obj = decoder(&end, length)) != NULL);
    struct pem_block block = {pemName, der, (long)(end - der)};
    /* QELint_Int2Pem has recorded its reason. */
    QELINT_CHECK(pem == NULL || QELint_Int2Pem(write_pem_block, &block, pem) == 0, "funkce QELint_Int2Pem");
    if (object != NULL) {
        *object = obj;
        obj = NULL;
    }
    rc = 0;
err:
    if (obj != NULL)
        release(obj);
    QELINT_EXIT(rc);
}

int QELint_Pem2DerKeepingBytes(const char* pemName, QELINT_D2I_NEXT_FN decoder, QELINT_FREE_FN release, const char* pem,
                               unsigned char** der, long* length, void** object) {
    QELINT_ENTER();
    int rc = -1;
    BIO* bio = NULL;
    unsigned char* content = NULL;
    long contentLength = 0;
    void* obj = NULL;
    QELINT_CHECK(
        pemName != NULL && pem != NULL && decoder != NULL && release != NULL && (der == NULL || length != NULL),
        "parametry funkce");
    size_t pemLength = strlen(pem);
    qel_bt_msg("delka PEM: %u", (unsigned)pemLength);
    QELINT_CHECK(pemLength <= (size_t)0x7fffffff, "parametry funkce");
    QELINT_CHECK_OSSL((bio = BIO_new_mem_buf(pem, (int)pemLength)) != NULL);
    /* Blocks with other names are skipped. The content comes from OpenSSL's allocator and must go
       back through OPENSSL_free. */
    QELINT_CHECK_OSSL(PEM_bytes_read_bio(&content, &contentLength, NULL, pemName, bio, QELint_NoPassPhrase, NULL));
    const unsigned char* end = content;
    QELINT_CHECK_OSSL((obj = decoder(&end, contentLength)) != NULL);
    if (der != NULL) {
        /* Bytes behind the decoded structure are not counted. The copy gives the caller a buffer
           for free, while content is released at err; the extra zero byte is not part of *length. */
        size_t derLength = (size_t)(end - content);
        *der = QELint_Calloc(derLength + 1, 1);
        memcpy(*der, content, derLength);
        *length = (long)derLength;
        qel_bt_msg("delka DER: %li", *length);
    }
    if (object != NULL) {
        *object = obj;
        obj = NULL;
    }
    rc = 0;
err:
    if (obj != NULL)
        release(obj);
    OPENSSL_free(content);
    BIO_free(bio);
    QELINT_EXIT(rc);
}

/* Without a buffer the data is read and only counted. For 5000 bytes in a memory BIO the first
   read brings 4096 and sets the capacity to 4096; the second brings 904, the capacity doubles to
   8192, and the short read ends the loop with 5000. */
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
        /* With exactly 4096 bytes in a memory BIO, the first read is full and the second gives -1
           at the end, so the result is still 4096. */
        if (n < 0) {
            /* An empty memory BIO answers -1 (retry) at its end: that is the
             * end of the data, not an error. */
            if (BIO_eof(bio) == 1)
                break;
            free(data);
            return -1;
        }
        if (n > 0) {
            /* Tested before anything is copied: the total is returned as an int and must not
               exceed 2147483647. */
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
                data = QELint_Realloc(data, capacity);
                memcpy(data + total, chunk, (size_t)n);
            }
            total += (size_t)n;
        }
        if (n < STEP)
            break;
    }
    /* A plain memset on a local that is not read again could be optimised away; OPENSSL_cleanse is
       not. */
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (buffer != NULL)
        *buffer = data;
    return (int)total;
}

/* A NULL string and an empty one both give 0 and leave *out unwritten, so the caller must
   initialise it. */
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

/* An empty string still gives an allocated, terminated text; only a NULL string leaves *out
   unwritten. The bytes are copied without character conversion, so a zero byte inside them ends
   the text early for C string functions, though the returned length counts them all. */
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
    /* OBJ_obj2txt returns the length the full text needs even when it had to cut it. A result of
       256 or more therefore means a truncated OID and is answered with 0. */
    if (length <= 0 || length >= (int)sizeof text)
        return 0;
    if (out != NULL) {
        *out = QELint_Calloc((size_t)length + 1, 1);
        memcpy(*out, text, (size_t)length);
    }
    return length;
}

/* Success is the digest length, for example 32 for SHA-256, not 0. Empty data is refused, and *out
   is written only on success. */
int QELint_Hash(const void* data, size_t length, int nid, unsigned char** out) {
    QELINT_ENTER();
    int rc = -1;
    const EVP_MD* md = NULL;
    QELINT_CHECK(data != NULL && length != 0 && out != NULL, "parametry funkce");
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
        QELINT_FAIL("nepodporovany hash algoritmus '%s'", name != NULL ? name : "(null)");
    }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    QELINT_CHECK_OSSL(EVP_Digest(data, length, digest, &digestLength, md, NULL));
    *out = QELint_Malloc(digestLength);
    memcpy(*out, digest, digestLength);
    rc = (int)digestLength;
err:
    QELINT_EXIT(rc);
}

/* The text of a regcomp/regexec failure as an error, with its inputs. */
static void trace_regex_error(const char* function, int code, const regex_t* regex, const char* text,
                              const char* pattern) {
    /* regerror cuts a longer message to fit and still terminates it. */
    char error[1024];
    regerror(code, regex, error, sizeof error);
    qel_bt_err_msg("func=%s rc=%i", function, code);
    qel_bt_msg("err='%s'", error);
    qel_bt_msg("str='%s'", text);
    qel_bt_msg("regex='%s'", pattern);
}

/* The result is not a truth value: a match gives 0, while no match and an error are both non-zero.
   The pattern is not anchored, so QEL matches inside CN=QEL Test; a match of the whole text needs
   ^ and $. */
int QELint_ReqExMatch(const char* text, const char* pattern) {
    QELINT_ENTER();
    int result = -1;
    int compiled = 0;
    regex_t regex;
    QELINT_CHECK(text != NULL && pattern != NULL, "parametry funkce");
    qel_bt_msg("Parametry: str='%s' regex='%s'", text, pattern);
    /* REG_NOSUB asks only whether there is a match, so regexec below needs no array for positions. */
    int rc = regcomp(&regex, pattern, REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        trace_regex_error("regcomp", rc, &regex, text, pattern);
        goto err;
    }
    /* regfree may be applied only to an expression that regcomp compiled, so the exit checks this
       flag. */
    compiled = 1;
    rc = regexec(&regex, text, 0, NULL, 0);
    if (rc != 0 && rc != REG_NOMATCH) {
        trace_regex_error("regexec", rc, &regex, text, pattern);
        goto err;
    }
    result = rc == 0 ? 0 : 1;
    qel_bt_msg("rc=%i", result);
err:
    if (compiled)
        regfree(&regex);
    QELINT_EXIT(result);
}

X509_EXTENSION* QELint_X509Ext_CreateFromItem(int nid, const ASN1_ITEM* item, const void* value) {
    X509_EXTENSION* ext = NULL;
    unsigned char* der = NULL;
    ASN1_OCTET_STRING* data = NULL;
    /* Because der is NULL, ASN1_item_i2d allocates the buffer itself; a result of 0 or less is
       treated as failure. */
    int length = ASN1_item_i2d((const ASN1_VALUE*)value, &der, item);
    QELINT_CHECK_OSSL(length > 0 && (data = ASN1_OCTET_STRING_new()) != NULL);
    /* Hands the buffer over to data. der is cleared next, or err would free the same memory twice. */
    ASN1_STRING_set0(data, der, length);
    der = NULL;
    /* The extension gets its own copy of data, so data is freed at err on success as well. */
    QELINT_CHECK_OSSL((ext = X509_EXTENSION_create_by_NID(NULL, nid, 0, data)) != NULL);
err:
    ASN1_OCTET_STRING_free(data);
    OPENSSL_free(der);
    return ext;
}
