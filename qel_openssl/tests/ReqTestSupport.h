#pragma once
// Helpers of the request-attribute and request-helper tests.
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Tracer.h"

namespace reqtest {

// Records the tracer's messages of one test.
using TraceCapture = tolvane_testing::TracerSession;

inline std::vector<unsigned char> Bytes(std::initializer_list<int> list) {
    std::vector<unsigned char> v;
    for (int b : list)
        v.push_back(static_cast<unsigned char>(b));
    return v;
}

inline qelssl::Owner<EVP_PKEY> NewKey(const char* spec) {
    // "RSA:2048" or "EC:P-256"
    std::string s(spec);
    if (s.rfind("RSA:", 0) == 0)
        return qelssl::Owner<EVP_PKEY>(EVP_RSA_gen(static_cast<unsigned>(std::atoi(s.c_str() + 4))));
    return qelssl::Owner<EVP_PKEY>(EVP_EC_gen(s.c_str() + 3));
}

}  // namespace reqtest
