// requires: qel_openssl
// qcStatements values in the strict and the tolerant form: decoding,
// re-encoding, printing through both methods and the query functions.
#include "qel_ext_fuzz.h"
#include "qel_openssl/qel_qcstat.h"

// One input passes through three stages in turn: the strict decoder, the tolerant decoder, and an
// extension made from the same bytes. The first two free their value before the next stage starts.
// The third prints the extension after each of the two registrations, then queries it and tries to
// append a statement to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel_fuzz::StartLayer();
    if (size > 65536)
        return 0;
    const unsigned char* p = data;
    qelssl::Owner<QC_STATEMENTS> strict(d2i_QC_STATEMENTS(nullptr, &p, static_cast<long>(size)));
    if (strict != nullptr) {
        unsigned char* der = nullptr;
        i2d_QC_STATEMENTS(strict.get(), &der);
        qelssl::OpensslBytes derOwner(der);
        for (int i = 0; i < sk_QC_STATEMENT_num(strict.get()); ++i) {
            int* roles = nullptr;
            char* name = nullptr;
            char* id = nullptr;
            // Runs for each statement, whatever its identifier. The outputs start as null, so the
            // owners below have nothing to free where the call sets none.
            QEL_X509Ext_QcStatement_Psd2QcType_GetData(sk_QC_STATEMENT_value(strict.get(), i), &roles, &name, &id);
            qelssl::MallocOwner<int> rolesOwner(roles);
            qelssl::MallocString nameOwner(name);
            qelssl::MallocString idOwner(id);
        }
        strict.reset();
    }
    // A successful d2i moves p past the bytes it read, so the tolerant decoder needs p set back to
    // the start.
    p = data;
    qelssl::Owner<QC_STATEMENTS_BADPDS> tolerant(d2i_QC_STATEMENTS_BADPDS(nullptr, &p, static_cast<long>(size)));
    if (tolerant != nullptr) {
        unsigned char* der = nullptr;
        i2d_QC_STATEMENTS_BADPDS(tolerant.get(), &der);
        qelssl::OpensslBytes derOwner(der);
        tolerant.reset();
    }

    qel_fuzz::ExtensionPtr ext = qel_fuzz::MakeExtension("1.3.6.1.5.5.7.1.3", data, size);
    if (ext != nullptr) {
        QEL_X509Ext_QcStatements_Add();
        qel_fuzz::DecodeAndPrint(ext.get());
        QEL_X509Ext_QcStatements_BadPDS_Add();
        qel_fuzz::DecodeAndPrint(ext.get());
        QEL_X509Ext_QcStatements_GetQcType(ext.get());
        QEL_X509Ext_QcStatements_IsSet(ext.get(), "0.4.0.1862.1.1", 0);
        int* roles = nullptr;
        char* name = nullptr;
        char* id = nullptr;
        QEL_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roles, &name, &id);
        qelssl::MallocOwner<int> rolesOwner(roles);
        qelssl::MallocString nameOwner(name);
        qelssl::MallocString idOwner(id);
        qelssl::Owner<QC_STATEMENT> st(QEL_X509Ext_QcStatement_StatementIdOnly_Create("id-etsi-qcs-QcSSCD"));
        // With a null result, st still owns the statement and frees it at the end of the block.
        qel_fuzz::ExtensionPtr grown(QEL_X509Ext_QcStatements_AddStatement(ext.get(), st.get()));
        // Appended: the statement went over to the new extension.
        if (grown != nullptr)
            st.release();
    }
    ext.reset();
    // The error queue belongs to the thread and would otherwise carry this input's failures into
    // the next run.
    ERR_clear_error();
    return 0;
}
