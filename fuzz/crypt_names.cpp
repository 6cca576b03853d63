// requires: QELCrypt2
// The crypto library's names, subject alternative names and QC statements
// from arbitrary certificate DER: the subject and issuer as X509Name (with
// their text, DER, hash and a copy), every extension offered to the
// alternative-name parser (only GeneralNames may be read as such), and the
// qcStatements extension in its tolerant (registered method) and strict
// forms. Every failure must be a CryptException, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/QcStatement.h"
#include "QELCrypt2/X509Name.h"
#include "QELCrypt2/X509SubjectAlternativeName.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"

using QELCrypt2Lib::CryptException;

namespace {

void Name(const X509_NAME* raw) {
    try {
        const QELCrypt2Lib::X509Name name(raw);
        (void)name.GetStringX500();
        (void)QELCrypt2Lib::X509Name::NameToStringX500(raw, 0);
        (void)name.Export();
        if (name.GetSHA1HashHex().size() != 40)
            std::abort();
        const QELCrypt2Lib::X509Name copy(name);
        if (!copy.Equals(name) || copy.m_OidValues.GetSize() != name.m_OidValues.GetSize())
            std::abort();  // a copy is the same name
    } catch (const CryptException&) {
    }
}

void AlternativeNames(X509_EXTENSION* ext) {
    try {
        QELCrypt2Lib::X509SubjectAlternativeName san(ext);
        const QELCrypt2Lib::X509SubjectAlternativeName copy(san);
        san.Import(ext);
        if (san.m_Emails.GetSize() != 2 * copy.m_Emails.GetSize())
            std::abort();  // Import appends
    } catch (const CryptException&) {
    }
}

template <class Stack, class Count, class Value>
void Statements(Stack* statements, Count count, Value value) {
    for (int i = 0; i < count(statements); ++i) {
        try {
            const QELCrypt2Lib::QcStatement statement(value(statements, i));
            const QELCrypt2Lib::QcStatement copy(statement);
            if (!(copy == statement) || (statement.GetInfo() == nullptr) ||
                statement.GetInfo()->GetStatementId() != statement.m_StatementId)
                std::abort();
        } catch (const CryptException&) {
        }
    }
}

void QcStatements(X509_EXTENSION* ext) {
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = QEL_X509Ext_D2i(ext, &method);
    if (value && method->it && ASN1_ITEM_ptr(method->it) == ASN1_ITEM_rptr(QC_STATEMENTS_BADPDS)) {
        qelssl::Owner<QC_STATEMENTS_BADPDS> tolerant(static_cast<QC_STATEMENTS_BADPDS*>(value));
        Statements(
            tolerant.get(), [](const QC_STATEMENTS_BADPDS* s) { return sk_QC_STATEMENT_BADPDS_num(s); },
            [](const QC_STATEMENTS_BADPDS* s, int i) { return sk_QC_STATEMENT_BADPDS_value(s, i); });
    } else {
        QEL_X509Ext_FreeValue(method, value);
    }
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    qelssl::Owner<QC_STATEMENTS> strict(d2i_QC_STATEMENTS(nullptr, &p, ASN1_STRING_length(data)));
    if (strict)
        Statements(
            strict.get(), [](const QC_STATEMENTS* s) { return sk_QC_STATEMENT_num(s); },
            [](const QC_STATEMENTS* s, int i) { return sk_QC_STATEMENT_value(s, i); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELCrypt2_Initialize(0);
    if (!started)
        std::abort();
    if (size > 1 << 20)
        return 0;
    const unsigned char* p = data;
    qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert)
        return 0;
    Name(X509_get_subject_name(cert.get()));
    Name(X509_get_issuer_name(cert.get()));
    for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        AlternativeNames(ext);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_qcStatements)
            QcStatements(ext);
    }
    return 0;
}
