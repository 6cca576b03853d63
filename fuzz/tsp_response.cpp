// requires: qel_openssl QELTsp2
// Time-stamp responses from outside bytes: the C layer's TimeStampResp
// decoder and printer, and the library's response and view decoding. Every
// failure must be the library's exception (or a NULL result), never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TimeStampResponse.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_ts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELTsp2_Initialize(0);
    (void)started;

    const unsigned char* p = data;
    qelssl::Owner<QEL_TS_RESP> resp(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(size)));
    if (resp) {
        qelssl::Owner<BIO> sink(BIO_new(BIO_s_null()));
        QEL_TS_RESP_print_bio(sink.get(), resp.get());
        sink.reset();
        ASN1_BIT_STRING* bits = nullptr;
        char* text = nullptr;
        QEL_TS_RESP_get_status(resp.get(), &bits, &text);
        qelssl::Owner<ASN1_BIT_STRING> bitsOwner(bits);
        qelssl::OpensslString textOwner(text);
        unsigned char* out = nullptr;
        if (i2d_QEL_TS_RESP(resp.get(), &out) <= 0)
            std::abort();  // what was decoded must encode
        qelssl::OpensslBytes outOwner(out);
    }
    resp.reset();

    qelstd::QELArray<unsigned char> bytes(data, size);
    try {
        QELTsp2Lib::TimeStampResponse response;
        response.Decode(bytes);
        (void)response.m_sStatusDescription;
    } catch (const QELTsp2Lib::TspException&) {
    }
    try {
        QELTsp2Lib::TspTimeStamp view;
        view.DecodeFromResponse(bytes);
        (void)view.GetSerialNumberStringHex();
        (void)view.GetNonceStringDec();
    } catch (const QELTsp2Lib::TspException&) {
    }
    ERR_clear_error();
    return 0;
}
