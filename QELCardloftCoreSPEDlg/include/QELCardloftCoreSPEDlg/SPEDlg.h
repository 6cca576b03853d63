#pragma once
// The process-wide PIN-pad notice hook of the card core: the card classes
// call SPEDlg::Create before the reader's keypad collects a PIN and
// SPEDlg::Destroy after it; the installed SPEDlgImpl shows and hides the
// notice. Nested requests show one notice: only the outermost Create and
// Destroy reach the implementation. By default nothing is shown.
#include <cstdint>

#include "QELCertMgrc/CardloftCoreSPEDlg.h"

#define QELCARDLOFTCORESPEDLG_EXPORT __attribute__((visibility("default")))

namespace Cardloft::Core {

// Shows nothing.
class QELCARDLOFTCORESPEDLG_EXPORT SPEDlgDefault : public SPEDlgImpl {
public:
    void Create(tSPEDlgAction action, unsigned short code, void* context) override;
    void Destroy() override;
    ~SPEDlgDefault() override;
};

QELCARDLOFTCORESPEDLG_EXPORT extern SPEDlgDefault g_defaultDlg;

// The counter and the implementation pointer are guarded by one lock, so
// notices of two readers at once share one Create and one Destroy. The
// implementation is called outside the lock: a notice that runs a modal loop
// does not hold up another thread's Destroy.
class QELCARDLOFTCORESPEDLG_EXPORT SPEDlg {
public:
    // Counts the request; the first of a nesting reaches the implementation
    // with these arguments.
    static void Create(tSPEDlgAction action, unsigned short code, void* context);
    // Ends a request; the last of a nesting reaches the implementation. A
    // Destroy without a Create is ignored.
    static void Destroy();
    // Installs `impl` (not owned; it must outlive its use); null installs the
    // default again. The nesting count is not touched: an implementation
    // installed while a notice is up sees only the closing Destroy.
    static void SetImpl(SPEDlgImpl* impl);

    static SPEDlgImpl* m_impl;
    static int32_t m_createCount;
};

}  // namespace Cardloft::Core
