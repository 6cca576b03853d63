#pragma once
// A time-stamp client whose transport is the in-process TestTsa. Header
// only: it needs the time-stamp library, which only its tests link.
#include <string>

#include "QELTsp2/TspClient.h"
#include "tolvane_testing/pki/TestTsa.h"

namespace tolvane_testing {

class TestTsaClient : public QELTsp2Lib::TspClient {
public:
    explicit TestTsaClient(TestTsa& tsa) : m_tsa(tsa) {}

    qelstd::QELArray<unsigned char> SendRequest(const qelstd::QELArray<unsigned char>& request) override {
        std::string der(reinterpret_cast<const char*>(request.GetData()), request.GetSize());
        std::string resp = m_tsa.Respond(der);
        return qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(resp.data()), resp.size());
    }

private:
    TestTsa& m_tsa;
};

}  // namespace tolvane_testing
