/*
 * Counts open notice requests under one lock and forwards only the first Create and the last
 * Destroy to the implementation installed at that moment.
 */
#include "QELCardloftCoreSPEDlg/SPEDlg.h"

#include <mutex>

namespace Cardloft::Core {

namespace {

std::mutex& HookLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: a notice may close at exit
    return *lock;
}

}  // namespace

void SPEDlgDefault::Create(tSPEDlgAction, unsigned short, void*) {}

void SPEDlgDefault::Destroy() {}

SPEDlgDefault::~SPEDlgDefault() = default;

SPEDlgDefault g_defaultDlg;

SPEDlgImpl* SPEDlg::m_impl = &g_defaultDlg;
int32_t SPEDlg::m_createCount = 0;

void SPEDlg::Create(tSPEDlgAction action, unsigned short code, void* context) {
    SPEDlgImpl* impl = nullptr;
    {
        std::lock_guard<std::mutex> lock(HookLock());
        // The count before the increment decides: nested Creates read 0, then 1, and only the 0
        // picks up the implementation.
        if (m_createCount++ == 0)
            impl = m_impl;
    }
    if (impl)
        impl->Create(action, code, context);
}

void SPEDlg::Destroy() {
    SPEDlgImpl* impl = nullptr;
    {
        std::lock_guard<std::mutex> lock(HookLock());
        if (m_createCount == 0)
            return;
        // A count of 1 before the decrement marks the last open request; at 2 the call only lowers
        // the count.
        if (m_createCount-- == 1)
            impl = m_impl;
    }
    if (impl)
        impl->Destroy();
}

void SPEDlg::SetImpl(SPEDlgImpl* impl) {
    std::lock_guard<std::mutex> lock(HookLock());
    m_impl = impl ? impl : &g_defaultDlg;
}

}  // namespace Cardloft::Core
