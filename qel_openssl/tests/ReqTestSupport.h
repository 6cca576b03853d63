#pragma once
// Helpers of the request-attribute and request-helper tests.
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "qel_bt/qel_bt.h"
#include "tolvane_testing/TempDir.h"

namespace reqtest {

// Records the tracer's messages of one test; Text() is the dump so far.
class TraceCapture {
public:
    TraceCapture() { qel_bt_init(m_dumps.Path().c_str(), "reqtest", nullptr, 0); }
    ~TraceCapture() {
        qel_bt_errclear();
        qel_bt_cleanup();
    }
    std::string Text() const {
        char* dump = qel_bt_dump_mem();
        std::string text = dump ? dump : "";
        std::free(dump);
        return text;
    }
    bool Has(const std::string& message) const { return Text().find(message) != std::string::npos; }

private:
    tolvane_testing::TempDir m_dumps;  // where a dump to a file would go
};

inline std::vector<unsigned char> Bytes(std::initializer_list<int> list) {
    std::vector<unsigned char> v;
    for (int b : list)
        v.push_back(static_cast<unsigned char>(b));
    return v;
}

inline std::string Hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline EVP_PKEY* NewKey(const char* spec) {
    // "RSA:2048" or "EC:P-256"
    std::string s(spec);
    if (s.rfind("RSA:", 0) == 0)
        return EVP_RSA_gen(static_cast<unsigned>(std::atoi(s.c_str() + 4)));
    return EVP_EC_gen(s.c_str() + 3);
}

}  // namespace reqtest
