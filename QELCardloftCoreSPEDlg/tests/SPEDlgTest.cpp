// The PIN-pad notice hook: only the outermost Create and Destroy reach the
// installed implementation.
#include <gtest/gtest.h>

#include <vector>

#include "QELCardloftCoreSPEDlg/SPEDlg.h"

namespace {

using namespace Cardloft::Core;

// Keeps the forwarded calls in order, so a test can check how many arrived and with which
// arguments.
struct Recorder : SPEDlgImpl {
    struct Call {
        bool create;
        tSPEDlgAction action;
        unsigned short code;
        void* context;
    };
    std::vector<Call> calls;
    void Create(tSPEDlgAction action, unsigned short code, void* context) override {
        calls.push_back({true, action, code, context});
    }
    void Destroy() override { calls.push_back({false, 0, 0, nullptr}); }
};

// The count and the implementation pointer are static and would carry over into the next test, so
// the destructor closes open requests and reinstalls the default.
struct HookReset {
    ~HookReset() {
        while (SPEDlg::m_createCount > 0)
            SPEDlg::Destroy();
        SPEDlg::SetImpl(nullptr);
    }
};

TEST(CoreNoticeHook, OutermostCallsOnly) {
    HookReset reset;
    Recorder recorder;
    SPEDlg::SetImpl(&recorder);
    int context = 0;
    SPEDlg::Create(3, 103, &context);
    // Raises the count from 1 to 2; its arguments are dropped, so the recorder keeps 3 and 103
    // from the first call.
    SPEDlg::Create(7, 0, nullptr);
    EXPECT_EQ(recorder.calls.size(), 1u);
    SPEDlg::Destroy();
    EXPECT_EQ(recorder.calls.size(), 1u);
    SPEDlg::Destroy();
    // Stops the test on a wrong size, because the indexing below needs both entries.
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_TRUE(recorder.calls[0].create);
    EXPECT_EQ(recorder.calls[0].action, 3);
    EXPECT_EQ(recorder.calls[0].code, 103);
    EXPECT_EQ(recorder.calls[0].context, &context);
    EXPECT_FALSE(recorder.calls[1].create);
    EXPECT_EQ(SPEDlg::m_createCount, 0);
    // An unmatched Destroy is ignored and does not unbalance the next notice.
    SPEDlg::Destroy();
    EXPECT_EQ(SPEDlg::m_createCount, 0);
    // Had the unmatched Destroy lowered the count to -1, this Create would not find 0 and would
    // not be forwarded.
    SPEDlg::Create(1, 0, nullptr);
    EXPECT_EQ(recorder.calls.size(), 3u);
    SPEDlg::Destroy();
    EXPECT_EQ(recorder.calls.size(), 4u);
}

TEST(CoreNoticeHook, ImplementationInstalledWhileUpSeesOnlyTheDestroy) {
    HookReset reset;
    Recorder first;
    Recorder second;
    SPEDlg::SetImpl(&first);
    SPEDlg::Create(0, 0, nullptr);
    // Swaps the pointer while the count stays 1, so the next Destroy is the outermost one and goes
    // to the second recorder.
    SPEDlg::SetImpl(&second);
    SPEDlg::Destroy();
    EXPECT_EQ(first.calls.size(), 1u);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_FALSE(second.calls[0].create);
}

TEST(CoreNoticeHook, DefaultShowsNothing) {
    HookReset reset;
    EXPECT_EQ(SPEDlg::m_impl, &g_defaultDlg);
    SPEDlg::Create(1, 0, nullptr);
    EXPECT_EQ(SPEDlg::m_createCount, 1);
    SPEDlg::Destroy();
    EXPECT_EQ(SPEDlg::m_createCount, 0);
    Recorder recorder;
    // Installs a recorder first, so that the null call has something to replace.
    SPEDlg::SetImpl(&recorder);
    SPEDlg::SetImpl(nullptr);
    EXPECT_EQ(SPEDlg::m_impl, &g_defaultDlg);
}

}  // namespace
