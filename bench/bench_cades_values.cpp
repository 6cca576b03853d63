// requires: QELCrypt2
// The revocation-values attribute of CAdES signatures decoded from its DER
// (two CRLs of 1,000 entries each and two OCSP responses) into the
// library's CRL and OCSP response objects, against decoding the same items
// with d2i_X509_CRL and d2i_OCSP_BASICRESP. The goal: at most 1.3 times the
// peer.
#include <benchmark/benchmark.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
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

}  // namespace

BENCHMARK(BM_RevocationValuesDecode)->UseManualTime()->Unit(benchmark::kMicrosecond);
