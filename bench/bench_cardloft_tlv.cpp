// requires: QELCardloftCore
// Reading a 256-byte card response of BER-TLV data objects from the running
// offset until the input ends, against OpenSSL's ASN1_get_object walking
// the same bytes: Cardloft::Core::TLV::Parse (each object copied out with
// its tag and value) and TLVParser::Parse (tag and value located in place).
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>

#include <cstdlib>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/TLV.h"

namespace {

// Sixteen objects with one- and two-byte tags and values of 10 to 14 bytes.
std::vector<unsigned char> Response() {
    std::vector<unsigned char> bytes;
    for (int i = 0; bytes.size() < 256; ++i) {
        const size_t left = 256 - bytes.size();
        if (i % 2) {
            bytes.push_back(0x5F);
            bytes.push_back(static_cast<unsigned char>(0x20 + i));
        } else {
            bytes.push_back(static_cast<unsigned char>(0x80 + i));
        }
        const size_t header = (i % 2 ? 2 : 1) + 1;
        const size_t value = left - header < 32 ? left - header : 12 + i % 3;
        bytes.push_back(static_cast<unsigned char>(value));
        for (size_t v = 0; v < value; ++v)
            bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

// The peer: OpenSSL reads each header and steps over the value.
void WalkWithOpenssl(const std::vector<unsigned char>& response) {
    const unsigned char* p = response.data();
    const unsigned char* end = p + response.size();
    while (p < end) {
        long length = 0;
        int tag = 0, cls = 0;
        if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80)
            std::abort();
        benchmark::DoNotOptimize(p);
        p += length;
    }
}

void BM_ReadResponseOf256Bytes(benchmark::State& state) {
    const std::vector<unsigned char> response = Response();
    bench::AgainstPeer(
        state, 200,
        [&] {
            unsigned long offset = 0;
            while (offset < response.size()) {
                unsigned long consumed = 0;
                const Cardloft::Core::TLVDataObject object =
                    Cardloft::Core::TLV::Parse(response.data() + offset, response.size() - offset, &consumed);
                benchmark::DoNotOptimize(object.m_value.GetData());
                offset += consumed;
            }
        },
        [&] { WalkWithOpenssl(response); });
}
BENCHMARK(BM_ReadResponseOf256Bytes)->UseManualTime();

// The same walk with TLVParser::Parse, which locates tag and value inside
// the input without copying them.
void BM_LocateObjectsIn256Bytes(benchmark::State& state) {
    const std::vector<unsigned char> response = Response();
    bench::AgainstPeer(
        state, 200,
        [&] {
            unsigned long offset = 0;
            while (offset < response.size()) {
                unsigned long consumed = 0;
                Cardloft::Core::TLVParser::TLVParsingResult result;
                Cardloft::Core::TLVParser::Parse(response.data() + offset, response.size() - offset, &result,
                                                 &consumed);
                benchmark::DoNotOptimize(result.m_value);
                offset += consumed;
            }
        },
        [&] { WalkWithOpenssl(response); });
}
BENCHMARK(BM_LocateObjectsIn256Bytes)->UseManualTime();

}  // namespace
