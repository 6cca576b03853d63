/* PKCS#7 signing, verification, encryption, decryption and inspection on
 * input/output descriptors. Every descriptor opened here is closed before
 * returning, on failure too. */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "internal/internal.h"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_pkcs7.h"
#include "qel_pkcs7_int.h"

/* ---- The descriptors of an operation ----------------------------------------
 * An operation opens its descriptors through one table and closes them
 * through it at its exit, in reverse order, each in the mode it was opened
 * with (a write-mode close hands what was written to the descriptor). */

/* PAR_SECRET_BIO: a BIO whose file holds a secret (decrypted content). */
typedef enum { PAR_BIO, PAR_CERT, PAR_KEY, PAR_CERTS, PAR_PKCS7, PAR_SECRET_BIO } par_object;

/* Indexed by par_object, so the order must follow the enum. PAR_SECRET_BIO has its own slot, which
   repeats the plain BIO name, so the trace shows the same text for both kinds of BIO. A new kind
   needs an entry here as well as a case in open_par and close_entry. */
static const char* const kOpenFunction[] = {"QEL_Param_BioOpen",       "QEL_Param_X509Open",  "QEL_Param_EvpOpen",
                                            "QEL_Param_X509StackOpen", "QEL_Param_Pkcs7Open", "QEL_Param_BioOpen"};

/* Must cover the most descriptors one operation opens, because open_par appends without testing
   the bound. verify_descriptors reaches it: content, p7, indata, trusted, certs and signers make
   six. */
enum { MAX_OPENED = 6 };

/* Keeps what the matching close needs: the kind selects the close function, and the mode must be
   the one given at open, since it decides whether a close hands data over. */
typedef struct {
    par_object kind;
    QelPar* par;
    int mode;
    void* object; /* NULL once closed */
} opened_par;

/* A zero-initialised set is a valid empty one, so an operation can jump to its exit before the
   first open and close_pars then does nothing. cb and u matter only to operations that open a
   PAR_KEY, and they are used again when that key is closed. */
typedef struct {
    opened_par entries[MAX_OPENED];
    int count;
    pem_password_cb* cb; /* pass phrase of a key descriptor */
    void* u;
} opened_pars;

/* Opens the descriptor as an object of the kind: the object, or NULL with
 * the failed open named in the trace (the open has recorded why). */
static void* open_par(opened_pars* set, par_object kind, QelPar* par, int mode) {
    void* object = NULL;
    switch (kind) {
    case PAR_BIO:
        object = QEL_Param_BioOpen(par, mode);
        break;
    case PAR_CERT:
        object = QEL_Param_X509Open(par, mode);
        break;
    case PAR_KEY:
        object = QEL_Param_EvpOpen(par, mode, set->cb, set->u);
        break;
    case PAR_CERTS:
        object = QEL_Param_X509StackOpen(par, mode);
        break;
    case PAR_PKCS7:
        object = QEL_Param_Pkcs7Open(par, mode);
        break;
    case PAR_SECRET_BIO:
        object = QELint_Param_SecretBioOpen(par, mode);
        break;
    }
    /* On failure this jumps to err before the entry is added, so the table holds only objects that
       really opened and the caller just goes to its own exit. */
    QELINT_CHECK(object != NULL, "funkce %s", kOpenFunction[kind]);
    set->entries[set->count++] = (opened_par){kind, par, mode, object};
err:
    return object;
}

/* Passes the object to the close function that pairs with its open. Both BIO kinds share one
   close, as they differ only in how the file is opened. The entry is left unchanged; the callers
   set its object to NULL so that it isn't closed twice. */
static int close_entry(const opened_pars* set, const opened_par* e) {
    switch (e->kind) {
    case PAR_BIO:
    case PAR_SECRET_BIO:
        return QEL_Param_BioClose(e->par, e->mode, e->object);
    case PAR_CERT:
        return QEL_Param_X509Close(e->par, e->mode, e->object);
    case PAR_KEY:
        return QEL_Param_EvpClose(e->par, e->mode, set->cb, set->u, e->object);
    case PAR_CERTS:
        return QEL_Param_X509StackClose(e->par, e->mode, e->object);
    case PAR_PKCS7:
        return QEL_Param_Pkcs7Close(e->par, e->mode, e->object);
    }
    /* Reached only when kind holds a value outside the enum. The switch has no default, so a
       compiler can warn when a new kind is not handled. */
    return -1;
}

/* Looks an object up by pointer identity and returns its entry inside the set, so a change made
   through the result changes the table. */
static opened_par* find_opened(opened_pars* set, const void* object) {
    /* Closed entries hold NULL, so without this test a NULL argument would match one of them and
       it would be closed again. */
    if (object == NULL)
        return NULL;
    for (int i = 0; i < set->count; i++) {
        if (set->entries[i].object == object)
            return &set->entries[i];
    }
    return NULL;
}

/* Closes one object now (a write-mode close hands the result over): 0 / -1. */
static int close_par(opened_pars* set, const void* object) {
    opened_par* e = find_opened(set, object);
    if (e == NULL)
        return -1;
    int rc = close_entry(set, e);
    /* Cleared even when the close failed: the object is given up either way, and close_pars must
       not touch it a second time. */
    e->object = NULL;
    return rc;
}

/* Closes every object still open, the last opened first: 0, or -1 when a
 * close failed. */
static int close_pars(opened_pars* set) {
    int rc = 0;
    for (int i = set->count - 1; i >= 0; i--) {
        /* A failed close is remembered but does not stop the loop, so the remaining objects are
           still released. */
        if (set->entries[i].object != NULL && close_entry(set, &set->entries[i]) != 0)
            rc = -1;
        set->entries[i].object = NULL;
    }
    return rc;
}

/* Ends an output BIO after the operation: its descriptor receives what was
 * written when the operation succeeded (rc 0); after a failure a memory
 * descriptor keeps its data, nothing half-written reaches it. The
 * operation's result, -1 when the hand-over fails. */
static int finish_output(opened_pars* set, BIO* bio, int rc) {
    opened_par* e = find_opened(set, bio);
    /* bio is NULL when the operation failed before its output was opened; there is nothing to hand
       over and the result stands. */
    if (e == NULL)
        return rc;
    /* Freeing the BIO directly skips the write-mode close, which is the step that would pass the
       partial data to the descriptor. Clearing the entry keeps close_pars from making that close
       later. */
    if (rc != 0 && (e->par->type & QEL_PAR_KIND_MASK) == QEL_PAR_MEMORY) {
        BIO_free(bio);
        e->object = NULL;
        return rc;
    }
    /* Other kinds of descriptor are closed normally even after a failure, so that they are
       released. A successful close leaves rc as it was, so an earlier failure is still reported. */
    return close_par(set, bio) != 0 ? -1 : rc;
}

/* Traces each certificate of the list; -1 at a null entry. */
static int trace_certs(const char* prefix, STACK_OF(X509) * certs) {
    /* sk_X509_num gives -1 for a NULL list, so a missing list counts as empty and the result is 0. */
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509* cert = sk_X509_value(certs, i);
        if (cert == NULL) {
            qel_bt_err_msg("parametr funkce");
            return -1;
        }
        QELint_TraceCert(prefix, cert);
    }
    return 0;
}

/* ---- Signing ------------------------------------------------------------------ */

int QEL_PKCS7_Sign_QelPar(QelPar* out, QelPar* data, QelPar* signer, QelPar* key, pem_password_cb* cb, void* u,
                          QelPar* certs, int flags, const EVP_MD* md, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                          STACK_OF(X509_ATTRIBUTE) * unsignedAttrs) {
    /* The inputs go through the table, but out does not: it is first used after the signature
       exists, so a failure before that leaves it untouched. */
    QELINT_ENTER();
    int rc = -1;
    opened_pars pars = {.cb = cb, .u = u};
    BIO* in = NULL;
    X509* cert = NULL;
    EVP_PKEY* pkey = NULL;
    STACK_OF(X509)* extra = NULL;
    QELINT_CHECK(out != NULL && data != NULL && signer != NULL && key != NULL && md != NULL, "parametry funkce");
    /* Without PKCS7_BINARY OpenSSL converts line ends to the canonical text form, which would
       alter binary data. The default applies only to flags of exactly 0; a caller that sets
       another flag has to add PKCS7_BINARY itself. */
    if (flags == 0)
        flags = PKCS7_BINARY;
    if ((in = open_par(&pars, PAR_BIO, data, QEL_PAR_MODE_READ)) == NULL ||
        (cert = open_par(&pars, PAR_CERT, signer, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    QELint_TraceCert("podpisovy certifikat", cert);
    if ((pkey = open_par(&pars, PAR_KEY, key, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    if (certs != NULL && ((extra = open_par(&pars, PAR_CERTS, certs, QEL_PAR_MODE_READ)) == NULL ||
                          trace_certs("externi certifikat", extra) != 0))
        goto err;
    PKCS7* p7 = QEL_PKCS7_Sign(cert, pkey, extra, in, flags, md, signedAttrs, unsignedAttrs);
    if (p7 == NULL)
        goto err;
    /* p7 was built here and not opened from a descriptor, so it isn't in the table; this call
       hands it to out. The operation counts as successful only when that works. */
    QELINT_CHECK(QEL_Param_Pkcs7Close(out, QEL_PAR_MODE_NONE, p7) == 0, "funkce QEL_Param_Pkcs7Close");
    rc = 0;
err:
    /* The entries here are all read-mode, so no output depends on these closes and their result is
       not needed. */
    close_pars(&pars);
    QELINT_EXIT(rc);
}

/* ---- Verification -------------------------------------------------------------- */

static int verify_descriptors(QelPar* content, QelPar* signersOut, QelPar* p7Par, QelPar* indata, QelPar* trustedPar,
                              QelPar* certsPar, int flags, const char* paramName) {
    QELINT_ENTER();
    /* The result for the failures that jump to err before the verification runs, such as an input
       that does not open or missing trusted certificates. Only the PKCS#7 input has a code of its
       own. */
    int rc = QEL_PKCS7_VERIFY_ARGS;
    opened_pars pars = {0};
    BIO *out = NULL, *in = NULL;
    PKCS7* p7 = NULL;
    STACK_OF(X509)* trusted = NULL, *certs = NULL, *signers = NULL;
    if (flags == 0)
        flags = PKCS7_BINARY;
    if (content != NULL && (out = open_par(&pars, PAR_BIO, content, QEL_PAR_MODE_WRITE)) == NULL)
        goto err;
    /* A null p7Par and one that fails to open are treated alike, and both give
       QEL_PKCS7_VERIFY_INPUT. */
    if (p7Par == NULL || (p7 = open_par(&pars, PAR_PKCS7, p7Par, QEL_PAR_MODE_READ)) == NULL) {
        rc = QEL_PKCS7_VERIFY_INPUT;
        QELINT_FAIL("funkce QEL_Param_Pkcs7Open");
    }
    if (indata != NULL && (in = open_par(&pars, PAR_BIO, indata, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    /* Trusted certificates may be left out only when the caller asks for no chain check with
       PKCS7_NOVERIFY. Flags of 0 have already become PKCS7_BINARY, which does not include that
       bit, so the default call needs them. */
    QELINT_CHECK(trustedPar != NULL || (flags & PKCS7_NOVERIFY), "parametr funkce 'cacerts'");
    if (trustedPar != NULL && (trusted = open_par(&pars, PAR_CERTS, trustedPar, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    if (certsPar != NULL && (certs = open_par(&pars, PAR_CERTS, certsPar, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    if (signersOut != NULL && (signers = open_par(&pars, PAR_CERTS, signersOut, QEL_PAR_MODE_WRITE)) == NULL)
        goto err;
    rc = QEL_PKCS7_Verify(out, signers, p7, in, trusted, certs, flags, paramName);
    /* The list is emptied, not closed, because close_pars still closes it in write mode and would
       otherwise pass on signers from a failed verification. Each popped certificate is freed here,
       since the list no longer holds it. */
    if (rc != 0 && signers != NULL) {
        /* A failed verification leaves an empty signer list. */
        while (sk_X509_num(signers) > 0)
            X509_free(sk_X509_pop(signers));
    }
    /* The outputs are closed one by one here because the close_pars below drops its result. rc is
       -1 in the meantime, so a failed hand-over is not reported as a successful verification. */
    if (rc == 0) {
        rc = -1;
        QELINT_CHECK(signers == NULL || close_par(&pars, signers) == 0, "funkce QEL_Param_X509StackClose");
        QELINT_CHECK(out == NULL || close_par(&pars, out) == 0, "funkce QEL_Param_BioClose");
        rc = 0;
    }
err:
    close_pars(&pars);
    QELINT_EXIT(rc);
}

/* Returns the detailed code: 0, QEL_PKCS7_VERIFY_ARGS, QEL_PKCS7_VERIFY_INPUT, -1 for a failed
   hand-over, or whatever QEL_PKCS7_Verify gave. */
int QEL_PKCS7_Verify_QelPar2(QelPar* content, QelPar* signersOut, QelPar* p7, QelPar* indata, QelPar* trusted,
                             QelPar* certs, int flags, const char* paramName) {
    QELINT_ENTER();
    int rc = verify_descriptors(content, signersOut, p7, indata, trusted, certs, flags, paramName);
    QELINT_EXIT(rc);
}

/* Same work as QEL_PKCS7_Verify_QelPar2, but any non-zero code becomes -1, for callers that only
   tell success from failure. */
int QEL_PKCS7_Verify_QelPar(QelPar* content, QelPar* signersOut, QelPar* p7, QelPar* indata, QelPar* trusted,
                            QelPar* certs, int flags, const char* paramName) {
    QELINT_ENTER();
    int rc = verify_descriptors(content, signersOut, p7, indata, trusted, certs, flags, paramName);
    QELINT_EXIT(rc == 0 ? 0 : -1);
}

/* ---- Encryption and decryption ---------------------------------------------------- */

int QEL_PKCS7_Encrypt_QelPar(QelPar* outPar, QelPar* data, QelPar* recipients, int flags) {
    QELINT_ENTER();
    int rc = -1;
    opened_pars pars = {0};
    BIO *out = NULL, *in = NULL;
    STACK_OF(X509)* certs = NULL;
    PKCS7* p7 = NULL;
    QELINT_CHECK(outPar != NULL && data != NULL && recipients != NULL, "parametry funkce");
    if (flags == 0)
        flags = PKCS7_BINARY;
    /* The encoding comes from the type of the output descriptor. It is checked before anything is
       opened, so an unsupported format has no effect on the output. */
    int format = outPar->type & QEL_PAR_FORMAT_MASK;
    QELINT_CHECK(format == QEL_PAR_DER || format == QEL_PAR_PEM, "typ parametru funkce 'out'");
    if ((out = open_par(&pars, PAR_BIO, outPar, QEL_PAR_MODE_WRITE)) == NULL ||
        (in = open_par(&pars, PAR_BIO, data, QEL_PAR_MODE_READ)) == NULL ||
        (certs = open_par(&pars, PAR_CERTS, recipients, QEL_PAR_MODE_READ)) == NULL ||
        trace_certs("sifrovaci certifikat", certs) != 0)
        goto err;
    QELINT_CHECK_OSSL((p7 = PKCS7_encrypt(certs, in, EVP_des_ede3_cbc(), flags)) != NULL);
    QELINT_CHECK_OSSL(QELint_PKCS7_Write(out, p7, format));
    rc = 0;
err:
    /* p7 comes from PKCS7_encrypt and not from the table, so it is freed here; NULL is fine after
       an early failure. */
    PKCS7_free(p7);
    /* Must run before close_pars, which would close the output in write mode whatever rc is.
       finish_output clears the entry, so close_pars then handles only the inputs. */
    rc = finish_output(&pars, out, rc);
    close_pars(&pars);
    QELINT_EXIT(rc);
}

int QEL_PKCS7_Decrypt_QelPar(QelPar* outPar, QelPar* p7Par, QelPar* certPar, QelPar* keyPar, pem_password_cb* cb,
                             void* u, int flags) {
    QELINT_ENTER();
    int rc = -1;
    opened_pars pars = {.cb = cb, .u = u};
    BIO* out = NULL;
    X509* cert = NULL;
    EVP_PKEY* key = NULL;
    PKCS7* p7 = NULL;
    QELINT_CHECK(outPar != NULL && p7Par != NULL && certPar != NULL && keyPar != NULL, "parametry funkce");
    if (flags == 0)
        flags = PKCS7_BINARY;
    /* The output is opened as PAR_SECRET_BIO because it receives the plaintext; a plain PAR_BIO
       would lose the restrictions on the file. */
    if ((out = open_par(&pars, PAR_SECRET_BIO, outPar, QEL_PAR_MODE_WRITE)) == NULL ||
        (cert = open_par(&pars, PAR_CERT, certPar, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    QELint_TraceCert("desifrovaci certifikat", cert);
    if ((key = open_par(&pars, PAR_KEY, keyPar, QEL_PAR_MODE_READ)) == NULL ||
        (p7 = open_par(&pars, PAR_PKCS7, p7Par, QEL_PAR_MODE_READ)) == NULL)
        goto err;
    QELINT_CHECK_OSSL(PKCS7_decrypt(p7, key, cert, out, flags));
    rc = 0;
err:
    /* PKCS7_decrypt writes the content piece by piece and can fail at the end, for example on bad
       padding, after part of it is already in out. For a memory descriptor finish_output drops
       that part. p7 is in the table here, so close_pars releases it. */
    rc = finish_output(&pars, out, rc);
    close_pars(&pars);
    QELINT_EXIT(rc);
}

/* ---- Inspection ---------------------------------------------------------------------- */

static int write_all(BIO* bio, const void* bytes, int length) {
    /* A short write counts as a failure. The length test also stops a negative length from an
       encoder before it reaches BIO_write. */
    return length >= 0 && BIO_write(bio, bytes, length) == length;
}

/* Writes the text followed by its terminating zero byte. */
static int write_text(BIO* bio, const char* text) {
    return write_all(bio, text, (int)strlen(text) + 1);
}

/* Writes the name as DER or as one-line text with its zero byte: 1 / 0. Any other format is
   refused. */
static int write_issuer(BIO* bio, int format, const X509_NAME* issuer) {
    if (issuer == NULL) {
        qel_bt_err_msg("ziskani vydavatele certifikatu");
        return 0;
    }
    if (format == QEL_PAR_DER) {
        unsigned char* der = NULL;
        /* With a NULL pointer the encoder allocates the buffer itself and returns its length, so
           der has to be freed whether or not the write worked. */
        int n = i2d_X509_NAME(issuer, &der);
        int ok = n > 0 && write_all(bio, der, n);
        OPENSSL_free(der);
        return ok;
    }
    if (format == QEL_PAR_TEXT) {
        char* text = X509_NAME_oneline(issuer, NULL, 0);
        int ok = text != NULL && write_text(bio, text);
        OPENSSL_free(text);
        return ok;
    }
    qel_bt_err_msg("typ parametru funkce 'issuer'");
    return 0;
}

/* Writes the serial number in the format asked for: 1 / 0. For serial 255, DER gives the bytes 02
   02 00 FF, RAW the single byte FF, TEXT the hexadecimal string "FF" and DECIMAL "255", both
   strings followed by a zero byte. */
static int write_serial(BIO* bio, int format, const ASN1_INTEGER* serial) {
    if (serial == NULL) {
        qel_bt_err_msg("ziskani serioveho cisla certifikatu");
        return 0;
    }
    int ok = 0;
    if (format == QEL_PAR_DER) {
        unsigned char* der = NULL;
        int n = i2d_ASN1_INTEGER(serial, &der);
        ok = n > 0 && write_all(bio, der, n);
        OPENSSL_free(der);
        return ok;
    }
    if (format != QEL_PAR_TEXT && format != QEL_PAR_RAW && format != QEL_PAR_DECIMAL) {
        qel_bt_err_msg("typ parametru funkce 'serial'");
        return 0;
    }
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, NULL);
    if (bn == NULL)
        return 0;
    if (format == QEL_PAR_RAW) {
        int n = BN_num_bytes(bn);
        /* Serial 0 has no significant bytes, so n is 0. One byte is allocated then, because
           OPENSSL_malloc(0) returns NULL and would look like a lack of memory. */
        unsigned char* bytes = OPENSSL_malloc(n > 0 ? n : 1);
        ok = bytes != NULL && BN_bn2bin(bn, bytes) == n && write_all(bio, bytes, n);
        OPENSSL_free(bytes);
    } else {
        char* text = format == QEL_PAR_TEXT ? BN_bn2hex(bn) : BN_bn2dec(bn);
        ok = text != NULL && write_text(bio, text);
        OPENSSL_free(text);
    }
    BN_free(bn);
    return ok;
}

/* Traces the serial number and issuer of a signer or recipient. */
static void trace_issuer_and_serial(const PKCS7_ISSUER_AND_SERIAL* ias) {
    /* ias, its serial and its issuer must not be NULL; QEL_PKCS7_GetInfo_QelPar checks them first.
       A failed conversion only puts a placeholder in the trace. */
    BIGNUM* bn = ASN1_INTEGER_to_BN(ias->serial, NULL);
    char* sn = bn != NULL ? BN_bn2dec(bn) : NULL;
    char* issuer = X509_NAME_oneline(ias->issuer, NULL, 0);
    qel_bt_msg("SN=%s Issuer='%s'", sn != NULL ? sn : "?", issuer != NULL ? issuer : "");
    OPENSSL_free(issuer);
    OPENSSL_free(sn);
    BN_free(bn);
}

/* Writes the one-line subject of the candidate certificate issued under the
 * issuer and serial (nothing when none is): 1 / 0. */
static int write_subject(BIO* bio, STACK_OF(X509) * candidates, const PKCS7_ISSUER_AND_SERIAL* ias) {
    for (int i = 0; i < sk_X509_num(candidates); i++) {
        X509* cert = sk_X509_value(candidates, i);
        /* A serial number is unique only within one issuer, so both have to match. */
        if (cert == NULL || ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), ias->serial) != 0 ||
            X509_NAME_cmp(X509_get_issuer_name(cert), ias->issuer) != 0)
            continue;
        char* subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
        int ok = subject != NULL && write_text(bio, subject);
        if (subject != NULL)
            qel_bt_msg("Subject='%s'", subject);
        OPENSSL_free(subject);
        /* The first match ends the search, and its write decides the result. Finding no
           certificate is still a success, as a structure need not carry it. */
        return ok;
    }
    return 1;
}

/* The entries of the structure: the signers of a signedData, the recipients
 * of an envelopedData or signedAndEnvelopedData. */
typedef struct {
    int count;                      /* -1: the type has none */
    STACK_OF(X509) * candidates;    /* the certificates the structure carries */
    PKCS7_ISSUER_AND_SERIAL* asked; /* of entry *index, when inside */
} p7_entries;

/* Returns borrowed pointers into p7, valid only while p7 is open. asked stays NULL for an index
   outside 0 to count - 1 or for a null entry, and count stays -1 when the type has no such list or
   the list is missing. */
static p7_entries find_entries(PKCS7* p7, int nid, int index) {
    p7_entries e = {-1, NULL, NULL};
    /* p7->d is a union, so the type has to be tested before a member of it is read. */
    if (nid == NID_pkcs7_signed && p7->d.sign != NULL && p7->d.sign->signer_info != NULL) {
        e.count = sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info);
        e.candidates = p7->d.sign->cert;
        qel_bt_msg("SIGNER_INFO_count=%i", e.count);
        qel_bt_msg("SIGNER_INFO_index=%i", index);
        if (index >= 0 && index < e.count) {
            PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, index);
            e.asked = si != NULL ? si->issuer_and_serial : NULL;
        }
    } else if ((nid == NID_pkcs7_enveloped && p7->d.enveloped != NULL && p7->d.enveloped->recipientinfo != NULL) ||
               (nid == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != NULL &&
                p7->d.signed_and_enveloped->recipientinfo != NULL)) {
        STACK_OF(PKCS7_RECIP_INFO)* ris =
            nid == NID_pkcs7_enveloped ? p7->d.enveloped->recipientinfo : p7->d.signed_and_enveloped->recipientinfo;
        /* Only this type carries certificates next to its recipients. For a plain envelopedData
           candidates stays NULL, and write_subject then finds nothing and succeeds. */
        if (nid == NID_pkcs7_signedAndEnveloped)
            e.candidates = p7->d.signed_and_enveloped->cert;
        e.count = sk_PKCS7_RECIP_INFO_num(ris);
        qel_bt_msg("RECIP_INFO_count=%i", e.count);
        qel_bt_msg("RECIP_INFO_index=%i", index);
        if (index >= 0 && index < e.count) {
            PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(ris, index);
            e.asked = ri != NULL ? ri->issuer_and_serial : NULL;
        }
    }
    return e;
}

/* index is both input and output: the entry wanted, then the number of entries. With three
   signers, 1 selects the second and comes back as 3 with result 0; -1 also comes back as 3, but
   with result -1; 3 is out of range and is left unchanged with an error. A caller that loops must
   therefore set it again before each call. */
int QEL_PKCS7_GetInfo_QelPar(QelPar* p7Par, QelPar* issuerPar, QelPar* serialPar, QelPar* subjectPar, int* index,
                             int* type) {
    QELINT_ENTER();
    int rc = -1;
    opened_pars pars = {0};
    PKCS7* p7 = NULL;
    BIO *issuerBio = NULL, *serialBio = NULL, *subjectBio = NULL;
    QELINT_CHECK(p7Par != NULL, "parametry funkce");
    if ((p7 = open_par(&pars, PAR_PKCS7, p7Par, QEL_PAR_MODE_READ)) == NULL ||
        (issuerPar != NULL && (issuerBio = open_par(&pars, PAR_BIO, issuerPar, QEL_PAR_MODE_WRITE)) == NULL) ||
        (serialPar != NULL && (serialBio = open_par(&pars, PAR_BIO, serialPar, QEL_PAR_MODE_WRITE)) == NULL) ||
        (subjectPar != NULL && (subjectBio = open_par(&pars, PAR_BIO, subjectPar, QEL_PAR_MODE_WRITE)) == NULL))
        goto err;

    int nid = OBJ_obj2nid(p7->type);
    /* Stored before the entries are looked at, so the caller learns the type even when the index
       step fails. */
    if (type != NULL)
        *type = nid;
    qel_bt_msg("PKCS7Type=%s", OBJ_nid2ln(nid) != NULL ? OBJ_nid2ln(nid) : "?");
    /* Without an index only the type is reported, and nothing is written to the issuer, serial and
       subject outputs. */
    if (index != NULL) {
        p7_entries entries = find_entries(p7, nid, *index);
        QELINT_CHECK(entries.count >= 0, "ziskani 'signed info' nebo 'recipient info'");
        /* Asking with a negative index is how a caller gets the count alone, so the count is
           stored before the call fails. */
        if (*index < 0) {
            *index = entries.count;
            QELINT_FAIL("ziskani vydavatele a serioveho cisla certifikatu");
        }
        if (*index >= entries.count) {
            /* Queues an OpenSSL error first, because no library call has failed here and the
               OpenSSL failure path would have no error to report. */
            ERR_raise_data(ERR_LIB_PKCS7, ERR_R_PASSED_INVALID_ARGUMENT, "index %d of %d entries", *index,
                           entries.count);
            QELINT_FAIL_OSSL();
        }
        const PKCS7_ISSUER_AND_SERIAL* ias = entries.asked;
        QELINT_CHECK(ias != NULL && ias->issuer != NULL && ias->serial != NULL,
                     "ziskani vydavatele a serioveho cisla certifikatu");
        *index = entries.count;
        trace_issuer_and_serial(ias);
        if ((issuerBio != NULL && !write_issuer(issuerBio, issuerPar->type & QEL_PAR_FORMAT_MASK, ias->issuer)) ||
            (serialBio != NULL && !write_serial(serialBio, serialPar->type & QEL_PAR_FORMAT_MASK, ias->serial)) ||
            (subjectBio != NULL && !write_subject(subjectBio, entries.candidates, ias)))
            goto err;
    }
    rc = 0;
err:
    /* The outputs are handed over by this close, so a failure here turns a successful result into
       -1. */
    if (close_pars(&pars) != 0)
        rc = -1;
    QELINT_EXIT(rc);
}
