// Several threads on one module. The layer initialises a module with a null
// C_Initialize argument, which promises the module that no two of its
// functions run at once (PKCS#11 v2.40 section 5.4); the layer keeps that
// promise itself. Checked on SoftHSM2, which keeps no locks of its own under
// that promise, and on the test module over it, which counts every call that
// begins while another thread is inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Session.h"
#include "tolvane_testing/common/TempDir.h"

using namespace QELCertMgrc;
using p11test::Array;
using p11test::Text;
using p11test::Wide;

namespace {

constexpr int kOwnSessionThreads = 6;
constexpr int kSharedSessionThreads = 2;
constexpr auto kRunTime = std::chrono::seconds(3);

const std::string kDocument = "the same document for every thread";

// The first failure of any thread, kept for the test's thread.
class FirstFailure {
public:
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_text.empty())
            m_text = what;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

std::string Describe(const std::exception& e) {
    if (const auto* q = dynamic_cast<const qelstd::QELException*>(&e)) {
        const auto text = q->ToString();
        return std::string(text.begin(), text.end());
    }
    return e.what();
}

class ThreadTest : public p11test::TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        token->GenerateKeyPair("rsa:2048", "01", "signer");
    }

    // One round of what every thread does on its session: the token's
    // description, a search for the private key and one for the public key,
    // a signature (each search and the signature a sequence of calls on the
    // session) and the module's check of it.
    static void Round(Reader& reader, Session& session, const std::string& expected, FirstFailure& failures) {
        if (reader.GetCardInfo().GetLabel() != Wide(kLabel))
            failures.Record("another token label");
        auto privateKeys = session.FindObjects(Session::PrivateKeys);
        auto publicKeys = session.FindObjects(Session::PublicKeys);
        if (privateKeys.GetSize() != 1 || publicKeys.GetSize() != 1) {
            failures.Record("searches found " + std::to_string(privateKeys.GetSize()) + " private and " +
                            std::to_string(publicKeys.GetSize()) + " public keys");
            return;
        }
        const auto* key = dynamic_cast<const PrivateKey*>(privateKeys[0].get());
        Session::SignatureOperation operation = session.SignInit(MechanismType::Sha256RsaPkcs, key, nullptr);
        const qelstd::QELArray<unsigned char> signature = operation.Sign(Array(kDocument));
        if (Text(signature) != expected)
            failures.Record("a signature differs from the single-threaded one");
        const auto* publicKey = dynamic_cast<const PublicKey*>(publicKeys[0].get());
        if (!session.VerifySignature(MechanismType::Sha256RsaPkcs, publicKey, Array(kDocument), signature, nullptr))
            failures.Record("the module rejects a signature");
    }

    // Eight threads for kRunTime on the module: six with sessions of their
    // own, two sharing one module session (each with its copy of it). The
    // first failure, or "" with the number of rounds done.
    std::string RunThreads(PKCS11Module& module, int& rounds) {
        // The user's login holds for every session of the application.
        Session login = OpenUserSession(module);
        Reader* reader = login.GetReader();
        Session shared = reader->OpenSession(false);
        std::string expected;
        {
            auto keys = login.FindObjects(Session::PrivateKeys);
            Session::SignatureOperation operation =
                login.SignInit(MechanismType::Sha256RsaPkcs, dynamic_cast<const PrivateKey*>(keys[0].get()), nullptr);
            expected = Text(operation.Sign(Array(kDocument)));
        }
        FirstFailure failures;
        std::atomic<int> done{0};
        const auto end = std::chrono::steady_clock::now() + kRunTime;
        auto work = [&](Session session, bool own) {
            try {
                if (own)
                    session = reader->OpenSession(false);
                while (std::chrono::steady_clock::now() < end) {
                    Round(*reader, session, expected, failures);
                    ++done;
                }
                if (own)
                    session.Close();
            } catch (const std::exception& e) {
                failures.Record(Describe(e));
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < kOwnSessionThreads; ++i)
            threads.emplace_back(work, Session(), true);
        for (int i = 0; i < kSharedSessionThreads; ++i)
            threads.emplace_back(work, shared, false);
        for (std::thread& thread : threads)
            thread.join();
        shared.Close();
        login.Logout();
        login.Close();
        rounds = done;
        return failures.Text();
    }
};

TEST_F(ThreadTest, CallsIntoOneModuleNeverOverlap) {
    const struct {
        const char* name;
        std::string path;
        bool countsOverlaps;
    } modules[] = {
        {"the test module over SoftHSM2", tolvane_testing::TestPkcs11Module::Path(), true},
        {"SoftHSM2", tolvane_testing::SoftHsmToken::ModulePath(), false},
    };
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        control->Reset();
        // Each call stays a while in the test module: calls from two threads
        // would overlap at once.
        control->Configure("call-delay 200");
        int rounds = 0;
        {
            std::unique_ptr<PKCS11Module> module = LoadTestModule(m.path);
            EXPECT_EQ("", RunThreads(*module, rounds));
        }
        EXPECT_GT(rounds, kOwnSessionThreads + kSharedSessionThreads);
        if (m.countsOverlaps) {
            EXPECT_EQ("", control->SingleThreadPromiseBroken());
        }
    }
}

}  // namespace
