// requires: QELCrypt2
// The revocation-values attribute of CAdES signatures read into the
// library's CRL and OCSP response objects:
//   RevocationValuesDecode  the attribute alone, decoded from its DER (two
//           CRLs of 1,000 entries each and two OCSP responses), against
//           decoding the same items with d2i_X509_CRL and
//           d2i_OCSP_BASICRESP. The goal: at most 1.3 times the peer.
//   RevocationValuesMessageDecode  a CAdES-BES message (1 KiB attached
//           content) whose signer carries a revocation-values attribute
//           with one CRL of about 2 MB (52,000 entries), decoded by
//           SignedCades::Decode (and SignedCades2::Decode, whose signers are
//           built on those of SignedCades) and the signer's CRL read, against
//           d2i_CMS_ContentInfo of the message and d2i_X509_CRL of the CRL
//           inside the attribute. Ours also parses the signer and its other
//           attributes (small next to the CRL); what is measured is that the
//           CRL is decoded once and not copied on the way to the signer.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "AgainstPeer.h"
#include "BenchContent.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/ValuesAttributes.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

struct Fixture {
    std::vector<std::vector<unsigned char>> crls;
    std::vector<std::vector<unsigned char>> basics;  // DER BasicOCSPResponse
    qelstd::QELArray<unsigned char> attribute;       // DER Attribute
};

const Fixture& TheFixture() {
    static const Fixture fixture = [] {
        QELCrypt2_Initialize(0);
        Fixture f;
        qelstd::QELVector<QELCrypt2Lib::X509Crl> crls;
        qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses;
        for (int i = 0; i < 2; ++i) {
            f.crls.push_back(bench::SignedCrl(1000, nullptr));
            crls.Add(QELCrypt2Lib::X509Crl(f.crls.back().data(), static_cast<long>(f.crls.back().size())));
            const std::vector<unsigned char>& der = bench::ThePki().ocspResponse;
            QELOcsp2Lib::OcspResponse response;
            response.Decode(der.data(), static_cast<unsigned int>(der.size()));
            responses.Add(response);
            const qelstd::QELArray<unsigned char> basic = response.GetBasicResponse();
            f.basics.emplace_back(basic.begin(), basic.end());
        }
        f.attribute = QELCrypt2Lib::RevocationValuesAttribute(crls, responses).Encode();
        return f;
    }();
    return fixture;
}

void BM_RevocationValuesDecode(benchmark::State& state) {
    const Fixture& fixture = TheFixture();
    const auto ours = [&] {
        QELCrypt2Lib::RevocationValuesAttribute attribute;
        attribute.Decode(fixture.attribute);
        if (attribute.GetCrls().size() != 2 || attribute.GetOcspResponses().size() != 2)
            std::abort();
    };
    const auto peer = [&] {
        for (const auto& der : fixture.crls) {
            const unsigned char* p = der.data();
            const qelssl::Owner<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
            if (!crl)
                std::abort();
        }
        for (const auto& der : fixture.basics) {
            const unsigned char* p = der.data();
            const qelssl::Owner<OCSP_BASICRESP> basic(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
            if (!basic)
                std::abort();
        }
    };
    bench::AgainstPeer(state, 10, ours, peer);
}

// The peer's way to the CRL of a decoded message: the first value of the
// signer's revocation-values attribute, RevocationValues (RFC 5126, 6.3.4)
// ::= SEQUENCE { crlVals [0] SEQUENCE OF CertificateList, ... }, and the
// first CertificateList in it, decoded.
qelssl::Owner<X509_CRL> PeerFirstCrl(CMS_ContentInfo* cms) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    const int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_ets_revocationValues, -1);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, index), 0);
    if (!value || value->type != V_ASN1_SEQUENCE)
        std::abort();
    const unsigned char* p = value->value.sequence->data;
    long length = value->value.sequence->length;
    // Into the outer SEQUENCE, the [0] and the SEQUENCE OF.
    for (int level = 0; level < 3; ++level) {
        int tag = 0, cls = 0;
        if (ASN1_get_object(&p, &length, &tag, &cls, length) & 0x80)
            std::abort();
    }
    return qelssl::Owner<X509_CRL>(d2i_X509_CRL(nullptr, &p, length));
}

struct MessageFixture {
    qelstd::QELArray<unsigned char> message;
    size_t crlSize = 0;
};

const MessageFixture& TheMessage() {
    static const MessageFixture fixture = [] {
        QELCrypt2_Initialize(0);
        MessageFixture f;
        const std::vector<unsigned char> crl = bench::SignedCrl(52000, nullptr);
        f.crlSize = crl.size();
        qelstd::QELVector<QELCrypt2Lib::X509Crl> crls;
        crls.Add(QELCrypt2Lib::X509Crl(crl.data(), static_cast<long>(crl.size())));
        const qelstd::QELArray<unsigned char> attribute =
            QELCrypt2Lib::RevocationValuesAttribute(crls, qelstd::QELVector<QELOcsp2Lib::OcspResponse>()).Encode();
        const std::vector<unsigned char> signed_ =
            bench::PeerCmsSign(bench::PatternContent(1024), CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES);
        const unsigned char* p = signed_.data();
        const qelssl::Owner<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signed_.size())));
        p = attribute.GetData();
        const qelssl::Owner<X509_ATTRIBUTE> decoded(
            d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(attribute.GetSize())));
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        if (!cms || !decoded || !signer || !CMS_unsigned_add1_attr(signer, decoded.get()))
            std::abort();
        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms.get(), &der);
        const qelssl::OpensslBytes owned(der);
        if (length <= 0)
            std::abort();
        f.message = qelstd::QELArray<unsigned char>(der, static_cast<size_t>(length));
        return f;
    }();
    return fixture;
}

template <class Container>
void BM_RevocationValuesMessageDecode(benchmark::State& state) {
    const MessageFixture& fixture = TheMessage();
    const auto ours = [&] {
        Container message;
        message.Decode(fixture.message);
        const auto* signer = message.GetSignerInfo(0);
        if (!signer || signer->GetRevocationValues().GetCrls().size() != 1 ||
            !signer->GetRevocationValues().GetCrls()[0].GetX509Crl())
            std::abort();
    };
    const auto peer = [&] {
        const unsigned char* p = fixture.message.GetData();
        const qelssl::Owner<CMS_ContentInfo> cms(
            d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(fixture.message.GetSize())));
        if (!cms || !PeerFirstCrl(cms.get()))
            std::abort();
    };
    bench::AgainstPeer(state, 1, ours, peer);
    state.counters["crl_bytes"] = static_cast<double>(fixture.crlSize);
}

}  // namespace

BENCHMARK(BM_RevocationValuesDecode)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_RevocationValuesMessageDecode, QELCrypt2Lib::SignedCades)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RevocationValuesMessageDecode, QELCrypt2Lib::SignedCades2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
