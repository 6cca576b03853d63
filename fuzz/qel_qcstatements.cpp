// requires: qel_openssl
// qcStatements values in the strict and the tolerant form: decoding,
// re-encoding, printing through both methods and the query functions.
#include <cstdlib>

#include "qel_ext_fuzz.h"
#include "qel_openssl/qel_qcstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel_fuzz::StartLayer();
    if (size > 65536)
        return 0;
    const unsigned char* p = data;
    QC_STATEMENTS* strict = d2i_QC_STATEMENTS(nullptr, &p, static_cast<long>(size));
    if (strict != nullptr) {
        unsigned char* der = nullptr;
        i2d_QC_STATEMENTS(strict, &der);
        OPENSSL_free(der);
        for (int i = 0; i < sk_QC_STATEMENT_num(strict); ++i) {
            int* roles = nullptr;
            char* name = nullptr;
            char* id = nullptr;
            QEL_X509Ext_QcStatement_Psd2QcType_GetData(sk_QC_STATEMENT_value(strict, i), &roles, &name, &id);
            std::free(roles);
            std::free(name);
            std::free(id);
        }
        QC_STATEMENTS_free(strict);
    }
    p = data;
    QC_STATEMENTS_BADPDS* tolerant = d2i_QC_STATEMENTS_BADPDS(nullptr, &p, static_cast<long>(size));
    if (tolerant != nullptr) {
        unsigned char* der = nullptr;
        i2d_QC_STATEMENTS_BADPDS(tolerant, &der);
        OPENSSL_free(der);
        QC_STATEMENTS_BADPDS_free(tolerant);
    }

    X509_EXTENSION* ext = qel_fuzz::MakeExtension("1.3.6.1.5.5.7.1.3", data, size);
    if (ext != nullptr) {
        QEL_X509Ext_QcStatements_Add();
        qel_fuzz::DecodeAndPrint(ext);
        QEL_X509Ext_QcStatements_BadPDS_Add();
        qel_fuzz::DecodeAndPrint(ext);
        QEL_X509Ext_QcStatements_GetQcType(ext);
        QEL_X509Ext_QcStatements_IsSet(ext, "0.4.0.1862.1.1", 0);
        int* roles = nullptr;
        char* name = nullptr;
        char* id = nullptr;
        QEL_X509Ext_QcStatements_GetPsd2QcType(ext, &roles, &name, &id);
        std::free(roles);
        std::free(name);
        std::free(id);
        QC_STATEMENT* st = QEL_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcSSCD");
        X509_EXTENSION* grown = QEL_X509Ext_QcStatements_AddStatement(ext, st);
        if (grown == nullptr)
            QC_STATEMENT_free(st);
        X509_EXTENSION_free(grown);
    }
    X509_EXTENSION_free(ext);
    ERR_clear_error();
    return 0;
}
