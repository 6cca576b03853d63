/*
 * Builds the DER form of an RFC 3161 time-stamp request from a hash, its algorithm, an optional
 * nonce and an optional policy. The caller fills the fields, may draw a nonce with SetNonceWeak,
 * and then calls Encode, which leaves the object unchanged and throws TspException when a step
 * fails.
 */
#include "QELTsp2/TimeStampRequest.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include "QELTsp2/TspException.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_ts.h"

namespace QELTsp2Lib {

namespace {
// How often a failing random draw is repeated before the nonce gives up.
const int kNonceDraws = 16;
}  // namespace

TimeStampRequest::TimeStampRequest() : m_eHashAlg(TspHash::tspHashNone), m_bCertReq(true) {}

TimeStampRequest::~TimeStampRequest() = default;

void TimeStampRequest::Reset() {
    m_eHashAlg = TspHash::tspHashNone;
    m_aHash.RemoveAll();
    m_nonce.Clear();
    m_sPolicyId.clear();
    m_bCertReq = true;
}

qelstd::QELArray<unsigned char> TimeStampRequest::Encode() const {
    if (m_aHash.IsEmpty() || m_eHashAlg == TspHash::tspHashNone)
        TspException::Throw(102, nullptr);
    const std::string name = TspHash::GetHashAlgorithmName(m_eHashAlg);
    qelssl::Owner<BIGNUM> nonce;
    // Length 0 means no nonce: the owner stays empty and the builder below gets null.
    if (m_nonce.m_nLength) {
        nonce.reset(BN_bin2bn(m_nonce.m_data, static_cast<int>(m_nonce.m_nLength), nullptr));
        if (!nonce)
            TspException::Throw(113, nullptr);
    }
    qelssl::Owner<TS_REQ> req(QEL_TS_CreateRequestFromHash(m_aHash.GetData(), m_aHash.GetSize(), name.c_str(),
                                                           m_sPolicyId.empty() ? nullptr : m_sPolicyId.c_str(),
                                                           nonce.get(), m_bCertReq ? 1 : 0));
    if (!req)
        TspException::Throw(113, nullptr);
    // The first call only measures. The second writes and moves `out` to the end, so the array's
    // own pointer is not handed over.
    int length = i2d_TS_REQ(req.get(), nullptr);
    if (length <= 0)
        TspException::Throw(113, nullptr);
    qelstd::QELArray<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* out = der.GetData();
    if (i2d_TS_REQ(req.get(), &out) != length)
        TspException::Throw(113, nullptr);
    return der;
}

void TimeStampRequest::SetNonceWeak() {
    unsigned char bytes[8];
    int draws = 0;
    while (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The 16th failed draw throws 101, so the bytes are used only after a successful draw.
        if (++draws >= kNonceDraws)
            TspException::Throw(101, L"RAND_bytes failed");
    }
    // An ASN.1 INTEGER drops leading zero bytes. Turning 00 5A ... into 01 5A ... keeps the number
    // at its full 8 bytes.
    if (bytes[0] == 0)
        bytes[0] = 1;
    m_nonce.Set(bytes, sizeof bytes);
}

}  // namespace QELTsp2Lib
