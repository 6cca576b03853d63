#pragma once
// The stand-in for the PIN-dialog framework (testing/pindialog): while an
// object of this class lives, the library's override variable
// TOLVANE_PIN_DIALOG_FRAMEWORK names it (or another path given to the
// constructor: a path where nothing is installed stands for a machine
// without the framework), and the test controls the stand-in's answers and
// reads its call record. The settings language is described at the top of
// testing/pindialog/fake_pin_dialog.cpp.
#include <string>
#include <vector>

namespace tolvane_testing {

class FakePinDialogFramework {
public:
    // The stand-in's file in the build.
    static std::string Path();
    // The stand-in built without PINPadDialogP.
    static std::string PinOnlyPath();

    // Points the override at `path` (the previous value comes back when the
    // object goes away) and, when it is one of the stand-ins, loads it and
    // resets it.
    explicit FakePinDialogFramework(const std::string& path = Path());
    ~FakePinDialogFramework();
    FakePinDialogFramework(const FakePinDialogFramework&) = delete;
    FakePinDialogFramework& operator=(const FakePinDialogFramework&) = delete;

    // Applies settings; throws std::invalid_argument for one it does not know.
    void Configure(const std::string& settings);
    // The calls received since the last reset, in order.
    std::vector<std::string> Calls() const;

private:
    bool m_hadOverride = false;
    std::string m_oldOverride;
    void* m_handle = nullptr;
    int (*m_configure)(const char*) = nullptr;
    size_t (*m_calls)(char*, size_t) = nullptr;
};

}  // namespace tolvane_testing
