// Eight threads of one host calling Tolvane_ProcessJSON at once on a
// SoftHSM2 token: "GetProviders", "GetPresentCardProviders", "GetCert",
// "CreateSign" and a "GetCert" of an unknown provider, which fails and sets
// the last error (each thread reads the last error after every request, as
// a host does), with SoftHSM2 as the provider's module and with the test
// module over it, which counts calls that overlap. Every answer must equal
// the one the same request gets alone, and the signature is the one that
// `openssl cms -verify` accepts. The last error that a thread reads is the
// one its request left, or, after a successful request, the failing
// request's whole text.
//
// The run lasts TOLVANE_THREADS_SECONDS seconds per module (60 when unset).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "JsonSupport.h"
#include "JsonTokenSupport.h"
#include "Tolvane/ProviderManager.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"

using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;

namespace {

const bool kNeeds = json_tests::RequireTokenTools();

constexpr int kThreads = 8;
constexpr long kDefaultSeconds = 60;
constexpr const char* kDocument = "the document";

std::chrono::seconds RunTime() {
    const char* text = std::getenv("TOLVANE_THREADS_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : kDefaultSeconds);
}

struct Expected {
    std::string request;
    long result;    // what the request must give
    Answer answer;  // the answer of the request alone
};

// What the threads saw: the requests answered per method, and the first
// answer that differed from the single-threaded one.
class Tally {
public:
    // `failure`: the last error of the failing request.
    Tally(size_t methods, std::string failure) : m_answered(methods), m_failure(std::move(failure)) {}

    void Check(size_t method, const Expected& expected, const Answer& answer) {
        // After a success the last error is the one some request left.
        const bool errorAsAlone =
            answer.error == expected.answer.error || (expected.answer.result == 0 && answer.error == m_failure);
        if (answer.result == expected.answer.result && answer.responded == expected.answer.responded &&
            answer.response == expected.answer.response && errorAsAlone) {
            ++m_answered[method];
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_firstDifference.empty())
            m_firstDifference = expected.request + " answered " + std::to_string(answer.result) + " [" +
                                answer.response + "] error [" + answer.error + "]";
    }
    unsigned long Answered(size_t method) const { return m_answered[method]; }
    std::string FirstDifference() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstDifference;
    }

private:
    std::vector<std::atomic<unsigned long>> m_answered;
    const std::string m_failure;
    std::mutex m_mutex;
    std::string m_firstDifference;
};

class JsonThreadsTest : public json_tests::JsonTokenTest {
protected:
    // Makes the module the provider manager's only module (discovered
    // anew) and gives the provider's name.
    std::string UseModule(const std::string& ini) {
        folders->WriteModulesIni(ini);
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        // No last error left from before.
        EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
        const Answer providers = Call(R"({"Method":"GetProviders"})");
        EXPECT_EQ(0, providers.result) << providers.error;
        const Json::Value listed = Parse(providers.response)["Provider"];
        EXPECT_EQ(1u, listed.size()) << providers.response;
        return listed[0]["ProviderName"].asString();
    }

    std::vector<Expected> Requests(const std::string& provider, const std::string& pem) {
        Json::Value cert(Json::objectValue);
        cert["ProviderName"] = provider;
        cert["Index"] = 0;
        Json::Value sign(Json::objectValue);
        sign["ProviderName"] = provider;
        sign["X509PEM"] = pem;
        sign["Data"] = kDocument;
        Json::Value unknown(Json::objectValue);
        unknown["ProviderName"] = "Nobody";
        unknown["Index"] = 0;
        // The failing request last: the others find no last error alone.
        std::vector<Expected> requests = {
            {R"({"Method":"GetProviders"})", 0, {}}, {R"({"Method":"GetPresentCardProviders"})", 0, {}},
            {Request("GetCert", cert), 0, {}},       {Request("CreateSign", sign), 0, {}},
            {Request("GetCert", unknown), 1, {}},
        };
        for (Expected& expected : requests) {
            expected.answer = Call(expected.request);
            EXPECT_EQ(expected.result, expected.answer.result) << expected.request << " " << expected.answer.error;
        }
        EXPECT_EQ("ProcessJSON::GetCert: Failed to get provider [Nobody]", requests.back().answer.error);
        return requests;
    }

    // The CMS signature of a "CreateSign" answer, verified by openssl
    // against the root: its content.
    std::string VerifiedContent(const Answer& answer) {
        const std::string b64 = dir.File("signature.b64");
        const std::string der = dir.File("signature.der");
        tolvane_testing::WriteFile(b64, Parse(answer.response)["CmsSignature"].asString() + "\n");
        tolvane_testing::OpensslOutput({"base64", "-d", "-in", b64, "-out", der});
        const std::string content = dir.File("content");
        tolvane_testing::OpensslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-CAfile",
                                        pki->root.pemPath, "-purpose", "any", "-out", content});
        return tolvane_testing::ReadFile(content);
    }

    // The threads, each going round the requests from its own start.
    static void RunThreads(const std::vector<Expected>& requests, Tally& tally) {
        const auto end = std::chrono::steady_clock::now() + RunTime();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&requests, &tally, end, t] {
                for (size_t i = t; std::chrono::steady_clock::now() < end; ++i) {
                    const size_t method = i % requests.size();
                    tally.Check(method, requests[method], Call(requests[method].request));
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
};

TEST_F(JsonThreadsTest, ConcurrentRequestsGetTheSingleThreadedAnswers) {
    KeyPair("01", "signer");
    const tolvane_testing::OpensslCert cert = CertForKey("01", "signer");
    WriteCert(cert, "01", "signer");

    const struct {
        const char* name;
        std::string ini;
        bool countsOverlaps;
    } modules[] = {
        {"SoftHSM2", std::string("[PKCS11]\npath = ") + tolvane_testing::SoftHsmToken::ModulePath() + "\n", false},
        {"the test module over SoftHSM2", "[PKCS11]\nCardloftPath = " + control->GetPath() + "\n", true},
    };
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        control->Reset();
        control->Configure("description " + std::string(kProvider));
        const std::string provider = UseModule(m.ini);
        const std::vector<Expected> requests = Requests(provider, Pem(cert));
        ASSERT_EQ(kDocument, VerifiedContent(requests[3].answer));

        Tally tally(requests.size(), requests.back().answer.error);
        RunThreads(requests, tally);
        EXPECT_EQ("", tally.FirstDifference());
        unsigned long answered = 0;
        for (size_t method = 0; method < requests.size(); ++method) {
            EXPECT_GT(tally.Answered(method), 0u) << requests[method].request;
            answered += tally.Answered(method);
        }
        RecordProperty(std::string("requests answered by ") + m.name, std::to_string(answered));
        if (m.countsOverlaps) {
            EXPECT_EQ("", control->SingleThreadPromiseBroken());
        }
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
    }
}

}  // namespace
