// The stand-in module's "pcsc" source called from several threads of one
// process at once (a host may call a PKCS#11 module so, PKCS#11 v2.40
// section 6.7.3) while the test binary's private pcscd stops and starts
// again: every thread may be the one that finds the PC/SC context dead and
// takes up a new one. Each call answers, the slots keep their ids, no
// thread waits for another for good, and once pcscd is back every thread
// sees the software card again. Built with ThreadSanitizer it shows no
// report in the stand-in's own code (the source's context, the module's
// state and the reader/card pairs).
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "PcscSourceFixture.h"

namespace {

using namespace pcsc_source;

constexpr int kThreads = 4;
constexpr int kStops = 3;

class PcscThreads : public PcscSource {
protected:
    void TearDown() override {
        // No rig where the kernel refused the namespaces (the test skipped).
        if (cardloft_testing::IsoCards() && !cardloft_testing::IsoCards()->pcscd.Running())
            RestartService();
        PcscSource::TearDown();
    }

    CK_FUNCTION_LIST_PTR Functions() {
        auto getFunctionList =
            reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(stand->Handle(), "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        if (!getFunctionList || getFunctionList(&p11) != CKR_OK)
            return nullptr;
        return p11;
    }
};

// The slot ids the module lists, with or without token.
std::vector<CK_SLOT_ID> SlotIds(CK_FUNCTION_LIST_PTR p11, CK_BBOOL tokenPresent) {
    CK_ULONG count = 0;
    if (p11->C_GetSlotList(tokenPresent, nullptr, &count) != CKR_OK)
        return {};
    std::vector<CK_SLOT_ID> ids(count);
    // A reader that came meanwhile makes the list longer: CKR_BUFFER_TOO_SMALL.
    if (p11->C_GetSlotList(tokenPresent, ids.data(), &count) != CKR_OK)
        return {};
    ids.resize(count);
    return ids;
}

TEST_P(PcscThreads, ThreadsCallingWhileTheServiceStopsAndComesBack) {
    Start(m_settings);
    CK_FUNCTION_LIST_PTR p11 = Functions();
    ASSERT_NE(nullptr, p11);
    const std::vector<CK_SLOT_ID> before = SlotIds(p11, CK_FALSE);
    ASSERT_EQ((std::vector<CK_SLOT_ID>{kUnknownCardSlot, kStarcosSlot}), before);

    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (!done) {
                (void)SlotIds(p11, CK_TRUE);
                CK_SLOT_INFO slot{};
                (void)p11->C_GetSlotInfo(kStarcosSlot, &slot);
                CK_TOKEN_INFO token{};
                (void)p11->C_GetTokenInfo(kStarcosSlot, &token);
                ++rounds;
            }
        });
    cardloft_testing::IsoCardRig& rig = *cardloft_testing::IsoCards();
    const auto waitForRounds = [&](int more) {
        const int target = rounds + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rounds < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rounds >= target;
    };
    for (int stop = 0; stop < kStops && !HasFailure(); ++stop) {
        EXPECT_TRUE(waitForRounds(kThreads * 4)) << "the threads go on while pcscd runs";
        rig.pcscd.Stop();
        EXPECT_TRUE(waitForRounds(kThreads * 4)) << "the threads go on without pcscd";
        RestartService();
    }
    EXPECT_TRUE(waitForRounds(kThreads * 4)) << "the threads go on after pcscd came back";
    done = true;
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(before, SlotIds(p11, CK_FALSE)) << "the slots keep their ids";
    EXPECT_EQ((std::vector<CK_SLOT_ID>{kStarcosSlot}), SlotIds(p11, CK_TRUE));
    CK_TOKEN_INFO token{};
    EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(kStarcosSlot, &token));
    EXPECT_EQ(0, stand->LockLevel(kStarcosSlot));
    EXPECT_NE(std::string::npos, FileText(m_logs.Path() + "/module.log").find("New PC/SC context"))
        << "a thread took up a new context";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcscThreads, ::testing::Values(kKinds[0]), KindName);

}  // namespace
